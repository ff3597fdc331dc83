// Fan-out across many simulated hosts: one camera's multicast stream to a controller and passive
// receivers each on a host of its own, while other hosts join the group and leave it again.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "group_churn.h"
#include "lan_support.h"
#include "net/ipv4.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;

// The controller on host 1 and passive receivers on hosts 2..16 get every frame whole while hosts 17
// and 18 join the group, leave it and join again. Each leaving host gets the stream until the bridge
// ages its membership out (its last-member queries unanswered: a few seconds), then nothing more.
TEST(FanOut, sixteenHostsGetEveryFrameWholeWhileOthersLeaveAndTheBridgeStopsTheirStream) {
    constexpr int receivers = 16, churning = 2;
    SIMULATED_NETWORK(net, 1 + receivers + churning, 1500);
    const int deviceId = 1160;
    const std::string group = testGroup(16);
    auto cam =
        cameraOn(*net, lanCameraArgs(deviceId, 320, 240, 30, {"--multicast", "on", "--multicast-ip", group}));
    std::vector<std::unique_ptr<TempDir>> states;
    for (int i = 0; i < receivers; ++i) states.push_back(std::make_unique<TempDir>());

    ReceiverProcess master(programOn(*net, 1, *states[0]), lanByDevice(deviceId), 12.0, 0);
    ASSERT_TRUE(master.waitLive()) << master.process().stderrText();
    std::vector<std::unique_ptr<ReceiverProcess>> passive;
    for (int h = 2; h <= receivers; ++h) {
        passive.push_back(passiveOn(*net, h, *states[static_cast<std::size_t>(h - 1)], group, 6.0));
        ASSERT_TRUE(passive.back());
    }

    // In for 1 s, out for 4.5 s: longer than the bridge takes to age a membership out (its last-member
    // count 2 times its interval 1 s after the host's last leave report, which the host repeats within
    // 1 s).
    std::atomic<bool> stop{false};
    std::vector<std::vector<GroupLeave>> leaves(churning);
    std::vector<std::thread> cycling;
    const auto end = std::chrono::steady_clock::now() + 6s;
    for (int i = 0; i < churning; ++i)
        cycling.emplace_back([&, i] {
            leaves[static_cast<std::size_t>(i)] =
                cycleMembership(*net, 1 + receivers + i, *orvyn::net::parseIpv4(group), {1, 1, 4.5, 4.5}, end,
                                stop, static_cast<unsigned>(i));
        });
    for (auto &t : cycling) t.join();

    std::vector<ReceiverReport> reports;
    for (auto &p : passive) reports.push_back(p->finish());
    const auto controller = master.finish();
    expectWholeRun(controller, 150, 0.1, "the controller on host 1");
    EXPECT_EQ(controller.stats.at("lost"), 0u);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const std::string who = "the passive receiver on host " + std::to_string(i + 2);
        expectWholeRun(reports[i], 100, 0.1, who);
        EXPECT_EQ(reports[i].stats.at("lost"), 0u) << who;
    }
    for (int i = 0; i < churning; ++i) {
        SCOPED_TRACE("the host that came and went, " + std::to_string(1 + receivers + i));
        const auto &l = leaves[static_cast<std::size_t>(i)];
        ASSERT_EQ(l.size(), 1u) << "one leave with its whole time out";
        EXPECT_GT(l[0].beforeLeave, 0u) << "the stream reached the host while it was in the group";
        EXPECT_TRUE(l[0].stopped(1.0))
            << "the stream still came " << l[0].lastPacket << " s after the leave: " << l[0].afterLeave
            << " packets, " << l[0].beforeLeave << " in the 0.2 s before it";
    }
    std::cout << net->snoopingTimers() << "\n";
}
