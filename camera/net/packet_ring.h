// A TPACKET_V3 receive ring on a packet socket: the kernel writes the IPv4 UDP packets a BPF filter lets
// through into blocks of memory shared with this process, and wakes it once per filled block instead of
// once per datagram. Needs CAP_NET_RAW.
#pragma once

#include <linux/filter.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/udp_socket.h"
#include "sys/unique_fd.h"

namespace orvyn::net {

// What a ring takes: unfragmented IPv4 UDP packets and first fragments (later fragments carry no port)
// to `destination` (its ip 0: to any address), from `source` only when that is not 0.
struct RingFilter {
    Endpoint destination;
    std::uint32_t source = 0;
};

// The classic BPF program of `filter`, run on a packet from its IP header on.
std::vector<sock_filter> ringFilterProgram(const RingFilter &filter);

// One packet as the ring holds it.
struct RingPacket {
    std::span<const std::uint8_t> bytes;  // from the IP header on, as far as it was captured
    std::size_t length = 0;               // the packet's whole length (more than bytes: it was cut)
    // A run of UDP datagrams the kernel keeps as one packet (segmentation or receive offload): each
    // datagram of it but the last carries this many bytes of UDP payload. 0: one datagram.
    std::uint16_t segmentSize = 0;
    bool outgoing = false;  // sent by this host (a copy of what it transmits)
    int interfaceIndex = 0;
};

class PacketRing {
public:
    struct Options {
        // A power of two pages, and room for the largest packet (a 64 KiB run). Many small blocks, as
        // a block that times out goes however little it holds: the ring buffers at least `blocks`
        // block timeouts' worth of a slow stream.
        std::size_t blockBytes = 256 << 10;
        unsigned blocks = 128;
        // A block that has packets goes to the reader after this long even when not full.
        std::chrono::milliseconds blockTimeout{4};
    };

    // A ring on every interface with `filter`; nothing, with `error` set, when a step fails (without
    // CAP_NET_RAW the first one does).
    static std::optional<PacketRing> open(const RingFilter &filter, const Options &options,
                                          std::string &error);
    static std::optional<PacketRing> open(const RingFilter &filter, std::string &error) {
        return open(filter, Options{}, error);
    }
    PacketRing(PacketRing &&other) noexcept;
    PacketRing &operator=(PacketRing &&other) noexcept;
    PacketRing(const PacketRing &) = delete;
    PacketRing &operator=(const PacketRing &) = delete;
    ~PacketRing();

    int fd() const { return fd_.get(); }
    // How long a packet may wait in a block that the kernel has not handed over yet: its timeout,
    // rounded up to the kernel's timer tick (at most 4 ms), and as long again for the timer's slack.
    std::chrono::milliseconds handOverLag() const {
        return 2 * (blockTimeout_ + std::chrono::milliseconds(4));
    }

    // Hands each packet of the next block the kernel has filled to `take`, in order, and gives the block
    // back; false when no block is ready.
    bool takeBlock(const std::function<void(const RingPacket &)> &take);
    // Packets the kernel dropped for want of room in the ring since the last call.
    std::uint64_t takeDrops();
    // Takes what `filter` lets through from now on (the filter is swapped whole).
    bool setFilter(const RingFilter &filter);
    // Takes nothing from now on.
    bool dropAll();

private:
    PacketRing() = default;
    void unmap();

    sys::UniqueFd fd_;
    std::uint8_t *map_ = nullptr;
    std::size_t mapBytes_ = 0;
    std::size_t blockBytes_ = 0;
    unsigned blocks_ = 0;
    unsigned next_ = 0;  // the block to look at next
    std::chrono::milliseconds blockTimeout_{0};
};

// Rings given back by receivers that stopped, for the next to start: the kernel waits for a grace
// period of its own (tens of milliseconds) when a ring is set up and twice when its socket closes,
// which every Start and Stop Live would otherwise pay. An idle ring takes nothing; before it is handed
// out again, whatever it took before it went idle is thrown away. At most kIdle are kept (their memory
// stays the kernel's); the rest close.
class PacketRingPool {
public:
    static PacketRingPool &instance();
    // A kept ring set to `filter` when there is one, else a new one (see PacketRing::open).
    std::optional<PacketRing> take(const RingFilter &filter, std::string &error);
    void give(PacketRing ring);

    static constexpr std::size_t kIdle = 2;

private:
    struct Idle {
        PacketRing ring;
        std::chrono::steady_clock::time_point since;
    };
    std::mutex mutex_;
    std::vector<Idle> idle_;
};

// Makes `socket` drop every datagram before it is queued (true), or take them again (false). A socket
// kept for its port and multicast membership while a ring reads its stream so never fills its buffer.
bool dropAllDatagrams(UdpSocket &socket, bool drop);

}  // namespace orvyn::net
