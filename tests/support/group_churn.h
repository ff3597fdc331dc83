// A simulated host that joins a multicast group and leaves it again and again, and sees at its link
// what the bridge still sends it: every IPv4 UDP packet to the group that reaches its interface,
// member or not (a packet socket, under the IP layer that drops a group it left). What the bridge sends
// to a port that left is what its IGMP snooping has not yet aged out.
#pragma once

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "net/udp_socket.h"
#include "simulated_network.h"
#include "sys/unique_fd.h"

namespace orvyn::testing {

// One time out of the group.
struct GroupLeave {
    std::uint64_t beforeLeave = 0;  // packets to the group in the last 0.2 s before the leave
    std::uint64_t afterLeave = 0;   // packets to the group after it
    double lastPacket = -1;         // seconds from the leave to the last of them; -1 when none came
    double outFor = 0;              // seconds until the next join (or the end)
    // The stream stopped before the host joined again: a quiet stretch of `quiet` seconds before it.
    bool stopped(double quiet) const { return std::max(0.0, lastPacket) + quiet <= outFor; }
};

// How long a host stays in the group and out of it, each drawn at random from its range.
struct MembershipCycle {
    double inMin = 1, inMax = 3, outMin = 1, outMax = 3;
};

// Host `h` of `net` joins `group` and leaves it, each stay drawn from `cycle` (from `seed`), until `end`
// or `stop`. Each leave with what came before and after it; a leave whose
// time out the end cut short is left out.
inline std::vector<GroupLeave> cycleMembership(const SimulatedNetwork &net, int h, std::uint32_t group,
                                               MembershipCycle cycle,
                                               std::chrono::steady_clock::time_point end,
                                               const std::atomic<bool> &stop, unsigned seed) {
    using namespace std::chrono;
    using clock = steady_clock;
    std::vector<GroupLeave> leaves;
    InsideNamespace inside(net.host(h));
    if (!inside.inside()) return leaves;
    const unsigned ifindex = ::if_nametoindex(SimulatedNetwork::interfaceName().c_str());
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> stayIn(cycle.inMin, cycle.inMax),
        stayOut(cycle.outMin, cycle.outMax);
    auto wait = [&](clock::time_point until) {
        while (clock::now() < until && !stop) std::this_thread::sleep_for(milliseconds(10));
    };
    // The group's UDP packets on the link, counted while it is open.
    struct Watch {
        sys::UniqueFd fd;
        std::uint64_t packets = 0;
        clock::time_point last{};
        // Reads what is there, waiting up to `ms` for it.
        void drain(std::uint32_t group, int ms) {
            pollfd p{fd.get(), POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) return;
            std::array<std::array<std::uint8_t, 64>, 64> heads{};
            std::array<iovec, 64> iov{};
            std::array<mmsghdr, 64> msgs{};
            for (std::size_t i = 0; i < heads.size(); ++i) {
                iov[i] = {heads[i].data(), heads[i].size()};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            for (;;) {
                const int n = ::recvmmsg(fd.get(), msgs.data(), msgs.size(), MSG_DONTWAIT, nullptr);
                if (n <= 0) return;
                const auto now = clock::now();
                for (int i = 0; i < n; ++i) {
                    const auto &b = heads[static_cast<std::size_t>(i)];
                    if (msgs[static_cast<std::size_t>(i)].msg_len < 20 || b[9] != 17) continue;
                    const std::uint32_t to = std::uint32_t{b[16]} << 24 | std::uint32_t{b[17]} << 16 |
                                             std::uint32_t{b[18]} << 8 | b[19];
                    if (to != group) continue;
                    ++packets;
                    last = now;
                }
                if (n < static_cast<int>(msgs.size())) return;
            }
        }
    };
    auto openWatch = [&]() -> std::optional<Watch> {
        Watch w;
        w.fd.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
        if (!w.fd) return std::nullopt;
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = static_cast<int>(ifindex);
        if (::bind(w.fd.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) return std::nullopt;
        const int buffer = 32 << 20;
        ::setsockopt(w.fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        return w;
    };
    while (clock::now() < end && !stop) {
        const auto joinedAt = clock::now();
        const auto leaveAt = joinedAt + duration_cast<clock::duration>(duration<double>(stayIn(random)));
        GroupLeave leave;
        std::optional<Watch> watch;
        {
            // A member while this socket lives; its close makes the kernel send the leave.
            auto member = net::UdpSocket::bind({0, 0});
            if (!member || !member->joinGroup(group, net.addressValue(h))) return leaves;
            wait(leaveAt - milliseconds(200));
            watch = openWatch();
            if (!watch) return leaves;
            while (clock::now() < leaveAt && !stop) watch->drain(group, 5);
            leave.beforeLeave = watch->packets;
            watch->packets = 0;
            watch->last = {};
        }
        const auto leftAt = clock::now();
        if (stop) break;
        const auto rejoinAt = leftAt + duration_cast<clock::duration>(duration<double>(stayOut(random)));
        if (rejoinAt > end) break;
        while (clock::now() < rejoinAt && !stop) watch->drain(group, 5);
        if (stop) break;
        leave.afterLeave = watch->packets;
        leave.lastPacket = watch->packets ? duration<double>(watch->last - leftAt).count() : -1;
        leave.outFor = duration<double>(clock::now() - leftAt).count();
        leaves.push_back(leave);
    }
    return leaves;
}

}  // namespace orvyn::testing
