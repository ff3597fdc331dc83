// The receive loop of a stream read from a packet ring: each packet passes the IP and UDP checks the
// kernel makes before a socket gets it, then the same checks, counters and assembler as a datagram
// from the socket (stream_receiver.cpp).
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "lib/log.h"
#include "lib/stream_receiver.h"
#include "net/interfaces.h"
#include "net/ipv4.h"
#include "protocol/ipv4_udp.h"

namespace orvyn::camera {

using namespace std::chrono_literals;

namespace {

constexpr auto kMaxWait = 100ms;  // the thread sees a stop request at least this often
constexpr int kBlocksPerWake = 64;
// Between walks while packets flow: a thread asleep in poll is woken by the kernel (on the sender's
// time, on loopback) for every block it retires, which small blocks make frequent.
constexpr auto kStreamingNap = 2ms;
// An interface that gets its address after the open is looked for at most this often.
constexpr auto kInterfacesRefresh = 1s;

// The interfaces an IPv4 datagram for this host arrives on: those with an address. A packet is seen
// on each interface it passes, so a bridge's port, a bond's member or a VLAN's parent shows it too.
std::vector<int> addressedInterfaces() {
    std::vector<int> indexes;
    for (const auto &i : net::listInterfaces())
        if (const int index = static_cast<int>(::if_nametoindex(i.name.c_str())); index > 0)
            indexes.push_back(index);
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

// Reads and drops whatever waits on `fd` already.
void discardWaiting(int fd) {
    while (::recv(fd, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
    }
}

}  // namespace

void StreamReceiver::openRing() {
    const net::Endpoint local = socket_.local();
    const std::string where = net::formatEndpoint(local);
    // A socket joined to a group for the camera only never sees other senders; the ring need not either.
    const net::RingFilter filter{local, net::isMulticast(local.ip) ? config_.sourceIp : 0};
    std::string error;
    auto ring = net::PacketRingPool::instance().take(filter, error);
    if (ring && !net::dropAllDatagrams(socket_, true)) {
        error = std::string("cannot make the stream socket drop its datagrams: ") + std::strerror(errno);
        ring.reset();
    }
    if (!ring) {
        if (config_.receivePath == ReceivePath::Ring)
            logWarn(LogArea::Stream, "stream to %s: %s; reading the socket instead", where.c_str(),
                    error.c_str());
        else
            logInfo(LogArea::Stream, "stream to %s: %s; reading the socket", where.c_str(), error.c_str());
        return;
    }
    discardWaiting(socket_.fd());
    ring_ = std::move(ring);
    readsRing_ = true;
    logInfo(LogArea::Stream, "stream to %s: reading a packet ring", where.c_str());
}

bool StreamReceiver::runRing(const std::stop_token &stop) {
    using Clock = FrameAssembler::Clock;
    const net::Endpoint local = socket_.local();
    std::vector<int> interfaces = addressedInterfaces();
    auto interfacesAt = Clock::now();
    const auto lag = ring_->handOverLag();
    std::vector<ResendRange> resends;
    // Shut down, the socket turns readable: that is how a stop request (run's stop callback) wakes this loop.
    std::array<pollfd, 2> fds{{{ring_->fd(), POLLIN, 0}, {socket_.fd(), POLLIN, 0}}};
    bool fragmented = false;  // a fragment of a datagram from the camera came
    bool backlog = false;
    bool flowing = false;  // the last walk found blocks
    Clock::time_point now;
    bool heard = false;

    auto feed = [&](std::span<const std::uint8_t> datagram, std::uint32_t source) {
        if (!started_) {
            if (source != config_.sourceIp || !isStreamStart(datagram, config_.assembler)) return;
            started_ = true;
            startedChanged_.notify_all();
        }
        if (source != config_.sourceIp) {
            ++foreignPackets_;
            return;
        }
        assembler_->onDatagram(datagram, now);
        heard = true;
    };
    auto take = [&](const net::RingPacket &p) {
        if (p.outgoing || fragmented) return;
        auto known = [&] {
            return interfaces.empty() ||
                   std::binary_search(interfaces.begin(), interfaces.end(), p.interfaceIndex);
        };
        if (!known()) {
            if (now - interfacesAt < kInterfacesRefresh) return;
            interfaces = addressedInterfaces();
            interfacesAt = now;
            if (!known()) return;
        }
        const auto parsed = protocol::parseIpv4Udp(p.bytes);
        const auto &d = parsed.datagram;
        if (parsed.error == protocol::Ipv4UdpError::Fragment) {
            fragmented = d.sourceIp == config_.sourceIp;
            return;
        }
        // Anything else the kernel's UDP receive would drop never reaches a socket, nor the counters.
        if (parsed.error != protocol::Ipv4UdpError::None) return;
        if (d.destinationPort != local.port || (local.ip != 0 && d.destinationIp != local.ip)) return;
        if (p.segmentSize == 0) {
            feed(d.payload, d.sourceIp);
            return;
        }
        for (std::size_t at = 0; at < d.payload.size(); at += p.segmentSize)
            feed(d.payload.subspan(at, std::min<std::size_t>(p.segmentSize, d.payload.size() - at)),
                 d.sourceIp);
    };

    while (!stop.stop_requested()) {
        auto wait = kMaxWait;
        {
            std::lock_guard lock(mutex_);
            if (auto next = assembler_->nextDeadline()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*next + lag - Clock::now());
                wait = std::clamp(left, 0ms, kMaxWait);
            }
        }
        if (!backlog && flowing) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait, kStreamingNap));
        } else if (!backlog) {
            for (auto &f : fds) f.revents = 0;
            while (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno == EINTR) {
            }
        }
        const auto asked = Clock::now();
        int blocks = 0;
        for (; blocks < kBlocksPerWake && !stop.stop_requested() && !fragmented; ++blocks) {
            std::lock_guard lock(mutex_);
            now = Clock::now();
            heard = false;
            if (!ring_->takeBlock(take)) break;
            if (heard) {
                lastFromCamera_ = now.time_since_epoch().count();
                heardCamera_ = true;
            }
        }
        backlog = blocks == kBlocksPerWake;
        flowing = blocks > 0;
        if (fragmented) {
            // Fragments are the kernel's to reassemble: the socket takes the stream from here on. What
            // came meanwhile is missing, and asked for again by a controller.
            logInfo(LogArea::Stream,
                    "stream to %s: datagrams of the camera come fragmented; reading the socket",
                    net::formatEndpoint(local).c_str());
            if (!net::dropAllDatagrams(socket_, false))
                logError(LogArea::Stream, "stream to %s: the socket keeps dropping its datagrams: %s",
                         net::formatEndpoint(local).c_str(), std::strerror(errno));
            readsRing_ = false;
            ring_.reset();
            return false;
        }
        if (config_.afterDrain) config_.afterDrain();
        {
            std::lock_guard lock(mutex_);
            // What came up to `lag` before the ring was found empty is in; the rest may still wait in
            // the block the kernel is filling. With a backlog nothing ends by time until it is in.
            assembler_->poll(asked - lag, !backlog);
            resends.swap(pendingResends_);
        }
        if (!resends.empty()) sendResends(resends);
    }
    if (const auto dropped = ring_->takeDrops(); dropped > 0)
        logInfo(LogArea::Stream, "stream to %s: the packet ring was full for %llu packets",
                net::formatEndpoint(local).c_str(), static_cast<unsigned long long>(dropped));
    net::PacketRingPool::instance().give(std::move(*ring_));
    ring_.reset();
    return true;
}

}  // namespace orvyn::camera
