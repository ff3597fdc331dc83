// The stream receiver's thread on a loopback socket: how it drains what waits there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "image/pixel_conversion.h"
#include "lib/stream_receiver.h"
#include "net/udp_socket.h"
#include "receiver_config.h"
#include "stream_source.h"

using namespace orvyn::camera;
using orvyn::net::UdpSocket;
using orvyn::testing::receiverConfigFor;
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
    // How the socket's loop naps.
    ReceiverConfig config = receiverConfigFor(source, ReceivePath::Socket);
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
    // Datagrams sent before the start wait in the socket.
    ReceiverConfig config = receiverConfigFor(source, ReceivePath::Socket);
    config.assembler.blockTimeout = 50ms;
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

// A camera that sends another format than RGB8 reaches the program's RGB8 memory converted, in the one
// copy of the newest frame; memory too small for the converted frame gets nothing.
TEST(StreamReceiver, framesInAnotherFormatAreCopiedConvertedToRgb8) {
    for (std::uint32_t format :
         {orvyn::protocol::PIXEL_FORMAT_MONO8, orvyn::protocol::PIXEL_FORMAT_BAYER_RG8,
          orvyn::protocol::PIXEL_FORMAT_MONO16, orvyn::protocol::PIXEL_FORMAT_YCBCR422_8}) {
        StreamSource source;
        source.pixelFormat = format;
        auto socket = UdpSocket::bind({0x7F000001, 0});
        auto sender = UdpSocket::bind({0x7F000001, 0});
        ASSERT_TRUE(socket && sender);
        const ReceiverConfig config = receiverConfigFor(source);
        const auto to = socket->local();
        auto receiver = StreamReceiver::start(std::move(*socket), config);
        ASSERT_TRUE(receiver);
        for (auto id : source.all()) ASSERT_TRUE(sender->sendTo(source.packet(1, id), to));

        const std::size_t rgbSize = std::size_t{source.width} * source.height * 3;
        std::vector<std::uint8_t> expected(rgbSize);
        ASSERT_EQ(orvyn::image::convertToRgb8(format, source.width, source.height, source.image(1), expected),
                  orvyn::image::Conversion::Done);
        std::vector<std::uint8_t> small(rgbSize - 1), out(rgbSize);
        std::uint64_t last = 0;
        auto copy = StreamReceiver::Copy::NoFrame;
        const auto end = std::chrono::steady_clock::now() + 5s;
        while ((copy = receiver->copyNewest(small, last)) == StreamReceiver::Copy::NoFrame &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(copy, StreamReceiver::Copy::TooSmall) << std::hex << format;
        EXPECT_EQ(receiver->copyNewest(out, last), StreamReceiver::Copy::Copied) << std::hex << format;
        EXPECT_EQ(out, expected) << std::hex << format;
    }
}
