// The simulated network itself: hosts reach each other through the bridge and nothing else, links
// carry their MTU, IGMP snooping sends a group only to the ports that joined it, and every fault
// does what it says (loss share, rate, delay, a link taken down). Root only; skipped otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <numeric>

#include "lan_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;
using orvyn::net::Endpoint;
using orvyn::net::UdpSocket;

namespace {

// A UDP socket bound on host `h` of `net` (port 0: any).
UdpSocket socketOn(const SimulatedNetwork &net, int h, std::uint16_t port = 0) {
    InsideNamespace inside(net.host(h));
    EXPECT_TRUE(inside.inside());
    auto s = UdpSocket::bind({net.addressValue(h), port});
    if (!s) throw std::runtime_error("cannot bind on host " + std::to_string(h));
    return std::move(*s);
}

// Datagrams of `size` bytes that `to` receives out of `count` sent from `from`, paced so no queue
// overflows.
int carried(UdpSocket &from, UdpSocket &to, int count, std::size_t size = 100) {
    std::vector<std::uint8_t> data(size, 0x5A), in(65536);
    int got = 0;
    for (int i = 0; i < count; ++i) {
        from.sendTo(data, to.local());
        if (i % 50 == 49) std::this_thread::sleep_for(1ms);
        Endpoint sender;
        while (to.waitReadable(0ms) && to.receiveFrom(in, sender)) ++got;
    }
    Endpoint sender;
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (to.receiveFrom(in, sender, deadline)) ++got;
    return got;
}

std::string linksHere() {
    return runTool({findTool("ip"), "-o", "link", "show"}).output;
}

}  // namespace

TEST(SimulatedNetwork, hostsReachEachOtherThroughTheBridgeAndTheTestsOwnNamespaceStaysUntouched) {
    const std::string before = linksHere();
    pid_t holder = -1;
    {
        SIMULATED_NETWORK(net, 3, 1500);
        holder = net->host(0).pid();
        auto a = socketOn(*net, 0), b = socketOn(*net, 1), c = socketOn(*net, 2);
        EXPECT_EQ(carried(a, b, 20), 20);
        EXPECT_EQ(carried(c, a, 20), 20);
        EXPECT_EQ(linksHere(), before) << "no link appeared where the test runs";
        // A host's own interface and its address, as a machine's.
        const auto shown = net->host(1).run({"ip", "-o", "-4", "addr", "show", "dev", "eth0"});
        EXPECT_NE(shown.output.find(net->address(1) + "/24"), std::string::npos) << shown.output;
    }
    EXPECT_EQ(linksHere(), before);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(holder) + "/ns/net"))
        << "the namespace's holder ended with the network";
}

// MTU 1500 and 9000: a datagram that fills the link whole with do-not-fragment set crosses, one byte
// more is refused at the sender; without do-not-fragment it crosses as IP fragments, which the
// bridge's counter sees.
class LinkMtu : public ::testing::TestWithParam<int> {};

TEST_P(LinkMtu, carriesItsMtuWholeAndFragmentsWhatIsLarger) {
    const int mtu = GetParam();
    SIMULATED_NETWORK(net, 2, mtu);
    std::string error;
    ASSERT_TRUE(net->countForwarded(error)) << error;
    auto a = socketOn(*net, 0), b = socketOn(*net, 1);
    int dont = IP_PMTUDISC_DO;
    ASSERT_EQ(::setsockopt(a.fd(), IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof dont), 0);
    const std::size_t whole = static_cast<std::size_t>(mtu) - 28;  // IP and UDP headers
    EXPECT_EQ(carried(a, b, 5, whole), 5);
    auto counted = net->forwarded();
    ASSERT_TRUE(counted);
    EXPECT_GE(counted->udp, 5u);
    EXPECT_EQ(counted->fragments, 0u);
    std::vector<std::uint8_t> tooLarge(whole + 1);
    EXPECT_FALSE(a.sendTo(tooLarge, b.local())) << "do-not-fragment refuses a datagram beyond the MTU";

    int may = IP_PMTUDISC_DONT;
    ASSERT_EQ(::setsockopt(a.fd(), IPPROTO_IP, IP_MTU_DISCOVER, &may, sizeof may), 0);
    EXPECT_EQ(carried(a, b, 5, whole + 1), 5);
    counted = net->forwarded();
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->fragments, 10u) << "each datagram crossed in two fragments";
}

INSTANTIATE_TEST_SUITE_P(Sizes, LinkMtu, ::testing::Values(1500, 9000));

TEST(SimulatedNetwork, snoopingSendsAGroupOnlyToThePortsThatJoinedIt) {
    SIMULATED_NETWORK(net, 4, 1500);
    const std::string group = testGroup(7);
    const std::uint16_t port = 40000 + static_cast<std::uint16_t>(::getpid() % 20000);
    std::vector<UdpSocket> receivers;
    for (int h : {1, 2, 3}) {
        InsideNamespace inside(net->host(h));
        auto s = UdpSocket::bind({parseAddress(group), port}, {.reuseAddress = true});
        ASSERT_TRUE(s);
        if (h != 3) {
            ASSERT_TRUE(s->joinGroup(parseAddress(group), net->addressValue(h)));
        }
        receivers.push_back(std::move(*s));
    }
    ASSERT_TRUE(eventually([&] { return net->joined(1, group) && net->joined(2, group); }, 5s))
        << net->multicastDatabase();
    EXPECT_FALSE(net->joined(3, group)) << net->multicastDatabase();

    auto sender = socketOn(*net, 0);
    ASSERT_TRUE(sender.setMulticastSender(net->addressValue(0), 1));
    std::vector<std::uint8_t> data(200, 1), in(2048);
    for (int i = 0; i < 20; ++i) sender.sendTo(data, {parseAddress(group), port});
    std::vector<int> got;
    for (auto &r : receivers) {
        int n = 0;
        Endpoint from;
        const auto deadline = std::chrono::steady_clock::now() + 300ms;
        while (r.receiveFrom(in, from, deadline)) ++n;
        got.push_back(n);
    }
    EXPECT_EQ(got[0], 20);
    EXPECT_EQ(got[1], 20);
    EXPECT_EQ(got[2], 0) << "a host that did not join gets nothing of the group";
}

class LinkLoss : public ::testing::TestWithParam<int> {};

TEST_P(LinkLoss, dropsItsShareOnTheOneHostsLinkOnly) {
    const int percent = GetParam();
    SIMULATED_NETWORK(net, 3, 1500);
    std::string error;
    ASSERT_TRUE(net->dropStream(1, net->address(0), 3956, percent, error)) << error;
    auto a = socketOn(*net, 0), b = socketOn(*net, 1), c = socketOn(*net, 2);
    // The drop is random: with 20000 datagrams the share at 1 % (200 expected) stays within the bounds
    // below by 7 standard deviations; with 3000 it fell under half the share about once in a thousand.
    constexpr int count = 20000;
    const int toLossy = carried(a, b, count), toOther = carried(a, c, count);
    EXPECT_EQ(toOther, count) << "another host's link loses nothing";
    const double share = 1.0 - static_cast<double>(toLossy) / count;
    EXPECT_GE(share, percent / 100.0 / 2);
    EXPECT_LE(share, percent / 100.0 * 2);
    auto counted = net->streamLoss(1);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->sent, static_cast<std::uint64_t>(count));
    EXPECT_EQ(counted->dropped, static_cast<std::uint64_t>(count - toLossy));
}

INSTANTIATE_TEST_SUITE_P(Shares, LinkLoss, ::testing::Values(1, 5));

TEST(SimulatedNetwork, rateLimitHoldsTheLinkToItsRate) {
    SIMULATED_NETWORK(net, 2, 1500);
    std::string error;
    ASSERT_TRUE(net->limitRate(0, "200mbit", 20, error)) << error;
    auto a = socketOn(*net, 0), b = socketOn(*net, 1);
    b.setReceiveBuffer(16 << 20);
    std::vector<std::uint8_t> data(1400), in(2048);
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        const auto end = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < end) a.sendTo(data, b.local());
        sending = false;
    });
    std::uint64_t bytes = 0;
    std::optional<std::chrono::steady_clock::time_point> first;
    auto last = std::chrono::steady_clock::now();
    Endpoint from;
    while (auto n = b.receiveFrom(in, from, std::chrono::steady_clock::now() + 300ms)) {
        last = std::chrono::steady_clock::now();
        if (!first) first = last;
        bytes += *n + 42 + SimulatedNetwork::kWireOverhead;  // headers and what the wire adds
    }
    sender.join();
    ASSERT_TRUE(first);
    const double seconds = std::chrono::duration<double>(last - *first).count();
    const double rate = static_cast<double>(bytes) * 8 / seconds;
    std::cout << "tbf at 200 Mbit/s carried " << rate / 1e6 << " Mbit/s\n";
    EXPECT_LE(rate, 200e6 * 1.1);
    EXPECT_GE(rate, 200e6 * 0.7);
}

TEST(SimulatedNetwork, delayAddsItsTimeEachWayOnTheDelayedLink) {
    SIMULATED_NETWORK(net, 3, 1500);
    std::string error;
    ASSERT_TRUE(net->delay(1, 2, 1, error)) << error;
    auto a = socketOn(*net, 0), b = socketOn(*net, 1), c = socketOn(*net, 2);
    // Round trips from host 0 to an echoing host: twice through host 1's filter, never through
    // host 2's.
    auto roundTrips = [&](UdpSocket &echo) {
        std::vector<double> ms;
        std::vector<std::uint8_t> data(64), in(2048);
        for (int i = 0; i < 30; ++i) {
            const auto sent = std::chrono::steady_clock::now();
            a.sendTo(data, echo.local());
            Endpoint from;
            if (!echo.receiveFrom(in, from, sent + 500ms)) continue;
            echo.sendTo(data, from);
            if (!a.receiveFrom(in, from, sent + 500ms)) continue;
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
        }
        std::sort(ms.begin(), ms.end());
        return ms;
    };
    const auto delayed = roundTrips(b), direct = roundTrips(c);
    ASSERT_GE(delayed.size(), 28u) << "the delayed link carries traffic";
    ASSERT_GE(direct.size(), 28u);
    const double median = delayed[delayed.size() / 2];
    std::cout << "round trip through 2 +- 1 ms each way: min " << delayed.front() << " median " << median
              << " max " << delayed.back() << " ms; direct median " << direct[direct.size() / 2] << " ms\n";
    // vde_wirefilter lets a packet go a little before its delay has passed (seen on a loaded machine: a
    // 1.68 ms round trip for at least 1 ms each way), so the shortest round trip is only bounded loosely;
    // the median below carries the delay.
    EXPECT_GE(delayed.front(), 1.0) << "delayed each way";
    EXPECT_GE(median, 3.0);
    EXPECT_GT(delayed.back() - delayed.front(), 0.5) << "the delay varies";
    EXPECT_LT(direct[direct.size() / 2], median - 2.0) << "the other link is not delayed";
}

TEST(SimulatedNetwork, linkTakenDownCarriesNothingUntilItIsBack) {
    SIMULATED_NETWORK(net, 2, 1500);
    auto a = socketOn(*net, 0), b = socketOn(*net, 1);
    ASSERT_EQ(carried(a, b, 10), 10);
    ASSERT_TRUE(net->setLink(1, false));
    EXPECT_EQ(carried(a, b, 10), 0);
    ASSERT_TRUE(net->setLink(1, true));
    EXPECT_TRUE(eventually([&] { return carried(a, b, 1) == 1; }, 5s)) << "carries again once up";
}
