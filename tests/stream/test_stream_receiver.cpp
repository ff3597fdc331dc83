// The stream receiver's thread on a loopback socket: how it drains what waits there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/stream_receiver.h"
#include "net/udp_socket.h"
#include "stream_source.h"

using namespace orvyn::camera;
using orvyn::net::UdpSocket;
using orvyn::testing::StreamSource;
using namespace std::chrono_literals;

// A wake takes only so many batches. With more waiting the thread drains on at once: napping then, it
// would take at most a wake's share per nap, and a stream faster than that fills the socket buffer
// until it overflows. So the first nap comes only once the whole backlog is in.
TEST(StreamReceiver, drainsABacklogLongerThanAWakeTakesBeforeItNaps) {
    const StreamSource source;  // 7 datagrams a block
    constexpr std::uint64_t kBlocks = 20;
    auto socket = UdpSocket::bind({0x7F000001, 0});
    auto sender = UdpSocket::bind({0x7F000001, 0});
    ASSERT_TRUE(socket && sender);
    socket->setReceiveBuffer(4 << 20);
    // The whole backlog waits before the thread starts: 140 datagrams, three wakes of 64 at most.
    for (std::uint64_t b = 1; b <= kBlocks; ++b)
        for (auto id : source.all()) ASSERT_TRUE(sender->sendTo(source.packet(b, id), socket->local()));
    const std::uint64_t sent = kBlocks * source.all().size();

    // Each nap records how many packets the receiver had taken by then.
    std::promise<StreamReceiver *> started;
    std::shared_future<StreamReceiver *> receiverOf = started.get_future().share();
    std::mutex mutex;
    std::vector<std::uint64_t> takenAtNaps;
    ReceiverConfig config;
    config.assembler.mode = AssemblerMode::RefuseIncomplete;
    config.assembler.width = source.width;
    config.assembler.height = source.height;
    config.assembler.packetSize = source.packetSize;
    config.sourceIp = 0x7F000001;
    config.batchesPerWake = 1;
    config.nap = [&](std::chrono::steady_clock::duration) {
        const auto taken = receiverOf.get()->stats().packetsReceived;
        std::lock_guard lock(mutex);
        takenAtNaps.push_back(taken);
    };
    auto receiver = StreamReceiver::start(std::move(*socket), config);
    ASSERT_TRUE(receiver);
    started.set_value(receiver.get());

    const auto end = std::chrono::steady_clock::now() + 5s;
    for (bool napped = false; !napped && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
        std::lock_guard lock(mutex);
        napped = !takenAtNaps.empty();
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(takenAtNaps.empty()) << "the receiver never napped";
        EXPECT_EQ(takenAtNaps.front(), sent);
    }
    const auto stats = receiver->stats();
    EXPECT_EQ(stats.packetsReceived, sent);
    EXPECT_EQ(stats.framesComplete, kBlocks);
    EXPECT_EQ(stats.packetsBad, 0u);
}

// A receiver held up after a drain, while the rest of a block comes, must not end that block by the
// time it took: its packets wait unread in the socket. The clock runs as of when the socket was last
// found drained, so the rest is taken and the block is whole.
TEST(StreamReceiver, aBlockWhoseRestWaitsUnreadDoesNotEndByTheTimeTheReceiverWasHeldUp) {
    const StreamSource source;  // leader 0, payload 1..5, trailer 6
    auto socket = UdpSocket::bind({0x7F000001, 0});
    auto sender = UdpSocket::bind({0x7F000001, 0});
    ASSERT_TRUE(socket && sender);
    const auto to = socket->local();
    for (std::uint32_t id : {0, 1, 2, 3}) ASSERT_TRUE(sender->sendTo(source.packet(1, id), to));

    std::promise<StreamReceiver *> started;
    std::shared_future<StreamReceiver *> receiverOf = started.get_future().share();
    std::atomic<bool> heldUp = false;
    ReceiverConfig config;
    config.assembler.mode = AssemblerMode::RefuseIncomplete;
    config.assembler.width = source.width;
    config.assembler.height = source.height;
    config.assembler.packetSize = source.packetSize;
    config.assembler.blockTimeout = 50ms;
    config.sourceIp = 0x7F000001;
    // Once the first half is in: the rest comes, and the thread is held up for twice the block timeout.
    config.afterDrain = [&] {
        if (heldUp || receiverOf.get()->stats().packetsReceived < 4) return;
        heldUp = true;
        for (std::uint32_t id : {4, 5, 6}) ASSERT_TRUE(sender->sendTo(source.packet(1, id), to));
        std::this_thread::sleep_for(100ms);
    };
    auto receiver = StreamReceiver::start(std::move(*socket), config);
    ASSERT_TRUE(receiver);
    started.set_value(receiver.get());

    const auto end = std::chrono::steady_clock::now() + 5s;
    while (receiver->stats().packetsReceived < 7 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);  // room for a wrong end by time to show
    EXPECT_TRUE(heldUp);
    const auto stats = receiver->stats();
    EXPECT_EQ(stats.packetsReceived, 7u);
    EXPECT_EQ(stats.framesComplete, 1u);
    EXPECT_EQ(stats.framesIncomplete, 0u);
    EXPECT_EQ(stats.packetsLost, 0u);
}
