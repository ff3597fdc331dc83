// The receiver's two ways to read a stream, on loopback (the ring needs root, as CI runs): the same
// datagrams give the same frames and counters from the packet ring as from the socket, a run the kernel
// keeps whole is split, and a fragment from the camera moves the stream to the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lib/stream_receiver.h"
#include "net/udp_socket.h"
#include "receiver_config.h"
#include "stream_source.h"
#include "sys/unique_fd.h"

using namespace orvyn::camera;
using orvyn::net::SendBatch;
using orvyn::net::UdpSocket;
using orvyn::testing::StreamSource;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kCamera = 0x7F000001, kStranger = 0x7F000002;

ReceiverConfig configFor(const StreamSource &source, ReceivePath path) {
    ReceiverConfig config = orvyn::testing::receiverConfigFor(source, path);
    config.assembler.blockTimeout = 50ms;
    return config;
}

template <typename Done>
void waitFor(Done done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
}

class BothPaths : public ::testing::TestWithParam<ReceivePath> {};

// Block 1 one datagram at a time, block 2 as one segmented run, with a stranger's copy of a packet, a
// cut packet and a duplicate from the camera among them: both paths count them alike.
TEST_P(BothPaths, giveTheSameFramesAndCounters) {
    const StreamSource source;  // leader, 5 payload packets, trailer
    auto socket = UdpSocket::bind({kCamera, 0});
    auto camera = UdpSocket::bind({kCamera, 0});
    auto stranger = UdpSocket::bind({kStranger, 0});
    ASSERT_TRUE(socket && camera && stranger);
    const auto to = socket->local();
    auto receiver = StreamReceiver::start(std::move(*socket), configFor(source, GetParam()));
    ASSERT_TRUE(receiver);
    ASSERT_EQ(receiver->readsRing(), GetParam() == ReceivePath::Ring) << "no ring without CAP_NET_RAW";

    for (auto id : source.all()) ASSERT_TRUE(camera->sendTo(source.packet(1, id), to));
    ASSERT_TRUE(stranger->sendTo(source.packet(1, 2), to));  // foreign: bad
    const auto whole = source.packet(1, 3);
    ASSERT_TRUE(camera->sendTo(std::span(whole).first(5), to));  // too short: bad
    ASSERT_TRUE(camera->sendTo(source.packet(1, 4), to));        // a duplicate
    SendBatch run(16, true);
    std::vector<std::vector<std::uint8_t>> packets;
    for (auto id : source.allBut({0, 6})) packets.push_back(source.packet(2, id));  // payload, one size
    ASSERT_TRUE(camera->sendTo(source.packet(2, 0), to));
    for (const auto &p : packets) run.add({}, p);
    ASSERT_EQ(run.flush(*camera, to, 100ms), packets.size());
    ASSERT_TRUE(camera->sendTo(source.packet(2, 6), to));

    waitFor([&] { return receiver->stats().framesComplete >= 2; });
    std::this_thread::sleep_for(100ms);  // room for a wrong extra count to show
    const auto s = receiver->stats();
    EXPECT_EQ(s.framesComplete, 2u);
    EXPECT_EQ(s.framesIncomplete, 0u);
    EXPECT_EQ(s.packetsReceived, 17u);  // 7 + 3 + 7
    EXPECT_EQ(s.packetsBad, 2u);
    EXPECT_EQ(s.packetsLost, 0u);
    std::vector<std::uint8_t> out(std::size_t{source.width} * source.height * 3);
    std::uint64_t last = 0;
    ASSERT_EQ(receiver->copyNewest(out, last), StreamReceiver::Copy::Copied);
    EXPECT_EQ(out, source.image(2));
}

INSTANTIATE_TEST_SUITE_P(Table, BothPaths, ::testing::Values(ReceivePath::Ring, ReceivePath::Socket),
                         [](const auto &info) {
                             return info.param == ReceivePath::Ring ? "ring" : "socket";
                         });

// The first piece of a fragmented datagram from the camera, sent raw as the IP layer would.
void sendFirstFragment(std::uint32_t from, orvyn::net::Endpoint to) {
    orvyn::sys::UniqueFd raw(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW));
    ASSERT_TRUE(raw) << std::strerror(errno);
    std::vector<std::uint8_t> p(20 + 8 + 64, 0);
    p[0] = 0x45;
    p[6] = 0x20;  // more fragments, offset 0
    p[8] = 64;
    p[9] = IPPROTO_UDP;
    const std::uint32_t s = htonl(from), d = htonl(to.ip);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    const std::uint16_t port = htons(to.port), length = htons(8 + 200);  // the whole datagram's
    std::memcpy(&p[22], &port, 2);
    std::memcpy(&p[24], &length, 2);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = d;
    ASSERT_EQ(::sendto(raw.get(), p.data(), p.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
              static_cast<ssize_t>(p.size()))
        << std::strerror(errno);
}

// Fragments are the kernel's to put together: once one comes from the camera the socket takes over,
// and the stream goes on there.
TEST(StreamReceiverRing, aFragmentFromTheCameraMovesTheStreamToTheSocket) {
    const StreamSource source;
    auto socket = UdpSocket::bind({kCamera, 0});
    auto camera = UdpSocket::bind({kCamera, 0});
    ASSERT_TRUE(socket && camera);
    const auto to = socket->local();
    auto receiver = StreamReceiver::start(std::move(*socket), configFor(source, ReceivePath::Ring));
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->readsRing()) << "no ring without CAP_NET_RAW";
    for (auto id : source.all()) ASSERT_TRUE(camera->sendTo(source.packet(1, id), to));
    waitFor([&] { return receiver->stats().framesComplete >= 1; });
    EXPECT_TRUE(receiver->readsRing());

    sendFirstFragment(kCamera, to);
    waitFor([&] { return !receiver->readsRing(); });
    EXPECT_FALSE(receiver->readsRing());
    for (auto id : source.all()) ASSERT_TRUE(camera->sendTo(source.packet(2, id), to));
    waitFor([&] { return receiver->stats().framesComplete >= 2; });
    EXPECT_EQ(receiver->stats().framesComplete, 2u);
}

// A stranger's fragment changes nothing.
TEST(StreamReceiverRing, aStrangersFragmentLeavesTheRingReading) {
    const StreamSource source;
    auto socket = UdpSocket::bind({kCamera, 0});
    ASSERT_TRUE(socket);
    const auto to = socket->local();
    auto receiver = StreamReceiver::start(std::move(*socket), configFor(source, ReceivePath::Ring));
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->readsRing()) << "no ring without CAP_NET_RAW";
    sendFirstFragment(kStranger, to);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(receiver->readsRing());
}

}  // namespace
