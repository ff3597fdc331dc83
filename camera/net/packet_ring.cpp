// The TPACKET_V3 receive ring.
#include "net/packet_ring.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace orvyn::net {

namespace {

// The header PACKET_VNET_HDR puts before each packet (struct virtio_net_hdr, in the host's byte order;
// the system's header for it does not compile as C++).
struct VnetHeader {
    std::uint8_t flags;
    std::uint8_t gsoType;
    std::uint16_t headerLength;
    std::uint16_t gsoSize;
    std::uint16_t checksumStart;
    std::uint16_t checksumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t kGsoUdpL4 = 5;  // VIRTIO_NET_HDR_GSO_UDP_L4: UDP segmentation
constexpr std::uint8_t kGsoEcn = 0x80;

sock_filter statement(std::uint16_t code, std::uint32_t k) {
    return sock_filter{code, 0, 0, k};
}
// Goes on when A equals k, else to the drop at the end (patched once the program is whole).
sock_filter unlessEqualDrop(std::uint32_t k) {
    return sock_filter{BPF_JMP | BPF_JEQ | BPF_K, 0, 0xFF, k};
}

std::string failure(const char *step) {
    return std::string("packet ring: ") + step + ": " + std::strerror(errno);
}

}  // namespace

std::vector<sock_filter> ringFilterProgram(const RingFilter &filter) {
    // Offsets count from the IP header whatever the link's header (SKF_NET_OFF).
    constexpr std::uint32_t ip = static_cast<std::uint32_t>(SKF_NET_OFF);
    std::vector<sock_filter> p;
    p.push_back(statement(BPF_LD | BPF_B | BPF_ABS, ip));  // version and header length
    p.push_back(statement(BPF_ALU | BPF_AND | BPF_K, 0xF0));
    p.push_back(unlessEqualDrop(0x40));
    p.push_back(statement(BPF_LD | BPF_B | BPF_ABS, ip + 9));  // protocol
    p.push_back(unlessEqualDrop(IPPROTO_UDP));
    p.push_back(statement(BPF_LD | BPF_H | BPF_ABS, ip + 6));  // flags and fragment offset
    p.push_back(statement(BPF_ALU | BPF_AND | BPF_K, 0x1FFF));
    p.push_back(unlessEqualDrop(0));
    if (filter.destination.ip != 0) {
        p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, ip + 16));
        p.push_back(unlessEqualDrop(filter.destination.ip));
    }
    if (filter.source != 0) {
        p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, ip + 12));
        p.push_back(unlessEqualDrop(filter.source));
    }
    p.push_back(statement(BPF_LDX | BPF_B | BPF_MSH, ip));     // X = the IP header's length
    p.push_back(statement(BPF_LD | BPF_H | BPF_IND, ip + 2));  // UDP destination port
    p.push_back(unlessEqualDrop(filter.destination.port));
    p.push_back(statement(BPF_RET | BPF_K, 0x40000));  // the whole packet (IPv4 holds at most 64 KiB)
    p.push_back(statement(BPF_RET | BPF_K, 0));
    const std::size_t drop = p.size() - 1;
    for (std::size_t i = 0; i < drop; ++i)
        if (p[i].code == (BPF_JMP | BPF_JEQ | BPF_K) && p[i].jf == 0xFF)
            p[i].jf = static_cast<std::uint8_t>(drop - i - 1);
    return p;
}

namespace {

bool attach(int fd, std::vector<sock_filter> program) {
    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) == 0;
}

}  // namespace

std::optional<PacketRing> PacketRing::open(const RingFilter &filter, const Options &options,
                                           std::string &error) {
    PacketRing ring;
    // Protocol 0 takes nothing until the bind below, so no packet comes in before the filter and ring.
    ring.fd_ = sys::UniqueFd(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int fd = ring.fd();
    if (fd < 0) {
        error = failure("socket");
        return std::nullopt;
    }
    if (!ring.setFilter(filter)) {
        error = failure("SO_ATTACH_FILTER");
        return std::nullopt;
    }
    // Copies of what this host sends are never the stream's: leave them out where the kernel can.
    int on = 1;
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    // A run of datagrams kept as one packet comes with its segment size (a raw packet socket's only).
    if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0) {
        error = failure("PACKET_VNET_HDR");
        return std::nullopt;
    }
    int version = TPACKET_V3;
    if (::setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
        error = failure("PACKET_VERSION");
        return std::nullopt;
    }
    tpacket_req3 req{};
    req.tp_block_size = static_cast<unsigned>(options.blockBytes);
    req.tp_block_nr = options.blocks;
    req.tp_frame_size = TPACKET_ALIGNMENT << 7;  // only counted by V3, which packs packets at any size
    req.tp_frame_nr = static_cast<unsigned>(options.blockBytes / req.tp_frame_size * options.blocks);
    req.tp_retire_blk_tov = static_cast<unsigned>(options.blockTimeout.count());
    if (::setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
        error = failure("PACKET_RX_RING");
        return std::nullopt;
    }
    const std::size_t bytes = options.blockBytes * options.blocks;
    void *map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        error = failure("mmap");
        return std::nullopt;
    }
    ring.map_ = static_cast<std::uint8_t *>(map);
    ring.mapBytes_ = bytes;
    ring.blockBytes_ = options.blockBytes;
    ring.blocks_ = options.blocks;
    ring.blockTimeout_ = options.blockTimeout;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_IP);
    address.sll_ifindex = 0;  // every interface
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        error = failure("bind");
        return std::nullopt;
    }
    return ring;
}

PacketRing::PacketRing(PacketRing &&other) noexcept
    : fd_(std::move(other.fd_)),
      map_(std::exchange(other.map_, nullptr)),
      mapBytes_(std::exchange(other.mapBytes_, 0)),
      blockBytes_(other.blockBytes_),
      blocks_(other.blocks_),
      next_(other.next_),
      blockTimeout_(other.blockTimeout_) {}

PacketRing &PacketRing::operator=(PacketRing &&other) noexcept {
    if (this != &other) {
        unmap();
        fd_ = std::move(other.fd_);
        map_ = std::exchange(other.map_, nullptr);
        mapBytes_ = std::exchange(other.mapBytes_, 0);
        blockBytes_ = other.blockBytes_;
        blocks_ = other.blocks_;
        next_ = other.next_;
        blockTimeout_ = other.blockTimeout_;
    }
    return *this;
}

PacketRing::~PacketRing() {
    unmap();
}

void PacketRing::unmap() {
    if (map_) ::munmap(map_, mapBytes_);
    map_ = nullptr;
    mapBytes_ = 0;
}

bool PacketRing::takeBlock(const std::function<void(const RingPacket &)> &take) {
    if (!map_) return false;
    auto *block = reinterpret_cast<tpacket_block_desc *>(map_ + std::size_t{next_} * blockBytes_);
    // The kernel hands a block over by its status, written after everything in it.
    if ((__atomic_load_n(&block->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER) == 0) return false;
    const std::uint8_t *base = reinterpret_cast<const std::uint8_t *>(block);
    const std::uint8_t *const end = base + blockBytes_;
    std::size_t offset = block->hdr.bh1.offset_to_first_pkt;
    for (std::uint32_t i = 0; i < block->hdr.bh1.num_pkts; ++i) {
        if (offset + sizeof(tpacket3_hdr) > blockBytes_) break;
        const auto *h = reinterpret_cast<const tpacket3_hdr *>(base + offset);
        const auto *ll =
            reinterpret_cast<const sockaddr_ll *>(base + offset + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
        const std::uint8_t *net = base + offset + h->tp_net;
        RingPacket packet;
        if (h->tp_mac >= sizeof(VnetHeader) && net + h->tp_snaplen <= end) {
            VnetHeader vnet;
            std::memcpy(&vnet, base + offset + h->tp_mac - sizeof vnet, sizeof vnet);
            // Only UDP segmentation makes a run; any other type is one datagram (still to be
            // fragmented, say).
            if ((vnet.gsoType & ~kGsoEcn) == kGsoUdpL4) packet.segmentSize = vnet.gsoSize;
            packet.bytes = {net, h->tp_snaplen};
            packet.length = h->tp_len;
            packet.outgoing = ll->sll_pkttype == PACKET_OUTGOING;
            packet.interfaceIndex = ll->sll_ifindex;
            take(packet);
        }
        if (h->tp_next_offset == 0) break;
        offset += h->tp_next_offset;
    }
    __atomic_store_n(&block->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    next_ = (next_ + 1) % blocks_;
    return true;
}

std::uint64_t PacketRing::takeDrops() {
    tpacket_stats_v3 stats{};
    socklen_t len = sizeof stats;
    if (::getsockopt(fd(), SOL_PACKET, PACKET_STATISTICS, &stats, &len) != 0) return 0;
    return stats.tp_drops;
}

bool PacketRing::setFilter(const RingFilter &filter) {
    return attach(fd(), ringFilterProgram(filter));
}

bool PacketRing::dropAll() {
    return attach(fd(), {statement(BPF_RET | BPF_K, 0)});
}

PacketRingPool &PacketRingPool::instance() {
    static PacketRingPool pool;
    return pool;
}

std::optional<PacketRing> PacketRingPool::take(const RingFilter &filter, std::string &error) {
    std::optional<Idle> idle;
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            idle.emplace(std::move(idle_.back()));
            idle_.pop_back();
        }
    }
    if (!idle) return PacketRing::open(filter, error);
    // What came before the ring went idle may still lie in the block the kernel fills: once that block
    // timed out it is handed over, and everything handed over is thrown away.
    std::this_thread::sleep_until(idle->since + idle->ring.handOverLag());
    while (idle->ring.takeBlock([](const RingPacket &) {})) {
    }
    idle->ring.takeDrops();
    if (!idle->ring.setFilter(filter)) {
        error = failure("SO_ATTACH_FILTER");
        return std::nullopt;
    }
    return std::move(idle->ring);
}

void PacketRingPool::give(PacketRing ring) {
    if (!ring.dropAll()) return;  // closes it
    std::lock_guard lock(mutex_);
    if (idle_.size() < kIdle) idle_.push_back({std::move(ring), std::chrono::steady_clock::now()});
}

bool dropAllDatagrams(UdpSocket &socket, bool drop) {
    if (!drop) {
        int unused = 0;  // the kernel wants an int's room even here
        return ::setsockopt(socket.fd(), SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) == 0;
    }
    return attach(socket.fd(), {statement(BPF_RET | BPF_K, 0)});
}

}  // namespace orvyn::net
