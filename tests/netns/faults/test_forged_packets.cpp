// Forged stream packets with the camera's own source address: inside a network namespace of the test's
// own, a sender bound to the camera's address sends about 3500 datagrams a second to the group and
// stream port (leaders for the next block ids with absurd or wrong sizes and formats, a second leader
// for the block in flight, payload ids past the block, block ids from anywhere, trailers, error
// statuses, extended-id packets, wrong lengths). It reads the stream on the group to know the block
// ids in use, as anyone on the segment can. The controller and a virtual device refusing incomplete
// frames each keep at least 80 % of the frames the camera sent, every frame they show is an intact
// frame of the stream's geometry, and descriptors, threads and memory stay level.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "live_support.h"
#include "resilience_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;
namespace protocol = orvyn::protocol;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kWidth = 256, kHeight = 160, kPacketSize = 1500;
constexpr int kFps = 25;
constexpr int kForgedPerSecond = 3500;
constexpr std::size_t kResidentSlack = 16u << 20;

std::uint64_t nextId(std::uint64_t block, std::uint64_t ahead) {
    return (block - 1 + ahead) % 65535 + 1;
}

// Sends the forged mix from the camera's address and watches the real stream, until it goes (20 s at
// the most). Real block ids are those of packets from the camera's address on another port.
class Forger {
public:
    Forger(std::uint32_t cameraIp, std::uint32_t group, std::uint16_t port)
        : cameraIp_(cameraIp), to_{group, port} {
        thread_ = std::thread([this] { run(); });
    }
    ~Forger() {
        stop_ = true;
        thread_.join();
    }
    Forger(const Forger &) = delete;
    Forger &operator=(const Forger &) = delete;

    bool ready() const { return ready_; }
    std::uint64_t sent() const { return sent_; }
    // Distinct real block ids seen between `from` and `to`.
    std::size_t realBlocks(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard lock(mutex_);
        std::set<std::uint64_t> ids;
        for (const auto &[when, id] : seen_)
            if (when >= from && when <= to) ids.insert(id);
        return ids.size();
    }

private:
    void run() {
        auto out = orvyn::net::UdpSocket::bind({cameraIp_, 0});
        auto watch = orvyn::net::UdpSocket::bind(to_, {.reuseAddress = true});
        if (!out || !out->setMulticastSender(cameraIp_, 1) || !watch || !watch->joinGroup(to_.ip, 0x7F000001))
            return;
        watch->setReceiveBuffer(8 << 20);
        const std::uint16_t ownPort = out->local().port;
        ready_ = true;
        const auto layout =
            *protocol::makeGvspLayout(kWidth, kHeight, protocol::PIXEL_FORMAT_RGB8, kPacketSize);
        std::vector<std::uint8_t> in(0x10000), buf(kPacketSize + 64), junk(layout.bytesPerPacket, 0xEE);
        std::uint64_t newest = 0, rng = 0x2545F4914F6CDD1Dull;
        auto random = [&rng] {
            rng ^= rng << 13;
            rng ^= rng >> 7;
            rng ^= rng << 17;
            return rng;
        };
        const auto until = Clock::now() + 20s;
        auto tick = Clock::now();
        for (std::uint64_t i = 0; !stop_ && Clock::now() < until; ++i) {
            orvyn::net::Endpoint from;
            while (auto n = watch->receiveFrom(in, from)) {
                if (from.ip != cameraIp_ || from.port == ownPort || *n > in.size()) continue;
                auto p = protocol::decodeGvsp(std::span(in).first(*n));
                if (!p || p->header.extendedIds || p->header.isError()) continue;
                newest = p->header.blockId;
                std::lock_guard lock(mutex_);
                seen_.emplace_back(Clock::now(), newest);
            }
            if (newest == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            const std::size_t n = forge(i, newest, layout, junk, buf, random);
            if (n > 0 && out->sendTo(std::span(buf).first(n), to_)) ++sent_;
            // 35 datagrams every 10 ms.
            if (i % (kForgedPerSecond / 100) == 0) {
                tick += 10ms;
                std::this_thread::sleep_until(tick);
            }
        }
    }

    template <class Random>
    static std::size_t forge(std::uint64_t i, std::uint64_t newest, const protocol::GvspLayout &layout,
                             const std::vector<std::uint8_t> &junk, std::vector<std::uint8_t> &buf,
                             Random &random) {
        protocol::GvspHeader h;
        h.blockId = newest;
        protocol::GvspImageLeader l;
        l.width = kWidth;
        l.height = kHeight;
        switch (i % 10) {
            case 0: {  // leaders for the next block ids with absurd sizes
                const std::uint32_t sizes[][2] = {{0xFFFFFFFF, 0xFFFFFFFF}, {1, 1}, {65535, 65535}, {0, 7}};
                h.blockId = nextId(newest, 1 + random() % 4);
                l.width = sizes[random() % 4][0];
                l.height = sizes[random() % 4][1];
                return protocol::encodeGvspLeader(h, l, buf);
            }
            case 1:  // and with wrong sizes and formats
                h.blockId = nextId(newest, 1 + random() % 3);
                l.pixelFormat = random() % 2 ? 0x01080001 : protocol::PIXEL_FORMAT_RGB8;
                l.width = random() % 2 ? kWidth : kWidth * 2;
                return protocol::encodeGvspLeader(h, l, buf);
            case 2:  // a second leader, of another size, for the block in flight
                l.height = kHeight / 2;
                return protocol::encodeGvspLeader(h, l, buf);
            case 3:  // payload ids past the block
                h.blockId = nextId(newest, random() % 2);
                h.packetId = layout.packetCount + 1 + static_cast<std::uint32_t>(random() % 1000);
                return protocol::encodeGvspPayload(h, std::span(junk).first(layout.bytesPerPacket), buf);
            case 4: {  // block ids from anywhere: leaders, payloads and trailers
                h.blockId = nextId(newest, 300 + random() % 64000);
                const auto kind = random() % 3;
                if (kind == 0) return protocol::encodeGvspLeader(h, l, buf);
                if (kind == 1) {
                    h.packetId = 1;
                    return protocol::encodeGvspPayload(h, std::span(junk).first(layout.range(1).size), buf);
                }
                h.packetId = layout.trailerPacketId();
                return protocol::encodeGvspTrailer(h, {kHeight}, buf);
            }
            case 5:  // trailers for the block in flight and the next
                h.blockId = nextId(newest, random() % 2);
                h.packetId = layout.trailerPacketId();
                return protocol::encodeGvspTrailer(h, {kHeight}, buf);
            case 6:  // error statuses
                h.blockId = nextId(newest, random() % 2);
                h.packetId = 1 + static_cast<std::uint32_t>(random() % layout.packetCount);
                h.status = protocol::GVSP_STATUS_PACKET_UNAVAILABLE;
                return protocol::encodeGvspError(h, buf);
            case 7:  // extended-id packets
                h.extendedIds = true;
                h.blockId = newest + 1;
                return protocol::encodeGvspLeader(h, l, buf);
            case 8: {  // payloads of the wrong length
                h.packetId = 1 + static_cast<std::uint32_t>(random() % layout.packetCount);
                const std::size_t size = 1 + random() % (layout.bytesPerPacket - 1);
                return protocol::encodeGvspPayload(h, std::span(junk).first(size), buf);
            }
            default: {  // a leader cut short
                const std::size_t n = protocol::encodeGvspLeader(h, l, buf);
                return n > 20 ? 20 : n;
            }
        }
    }

    std::uint32_t cameraIp_;
    orvyn::net::Endpoint to_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ready_{false};
    std::atomic<std::uint64_t> sent_{0};
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::uint64_t>> seen_;
    std::thread thread_;
};

struct Watched {
    std::set<std::uint32_t> frames;  // intact frame numbers shown
    int damaged = 0;                 // frames that are not an intact frame of the stream's geometry
};

void look(LiveCamera &camera, Watched &w) {
    if (auto f = camera.nextFrame(1ms)) {
        if (auto n = intactFrameNumber(*f, kWidth, kHeight))
            w.frames.insert(*n);
        else
            ++w.damaged;
    }
}

}  // namespace

TEST(ForgedPackets, controllerAndRefusingVirtualDeviceKeepTheirFramesUnderAForgedStream) {
    std::string why;
    auto ns = LossyNamespace::enter(why);
    if (!ns) GTEST_SKIP() << why;
    const int deviceId = 5700;
    const std::string group = testGroup(30);
    EmulatorProcess cam(
        testAddress(30),
        {"--device-id", std::to_string(deviceId), "--width", std::to_string(kWidth), "--height",
         std::to_string(kHeight), "--fps", std::to_string(kFps), "--packet-size", std::to_string(kPacketSize),
         "--mtu", std::to_string(kPacketSize), "--multicast", "on", "--multicast-ip", group});
    LiveCamera master(deviceId | SELECT_BY_DEVICE_ID);
    ASSERT_EQ(master.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(master.startLive(), STATUS_SUCCESS);
    AddedVirtualDevice added(virtualDevice(cam.ip(), group, 95, ERROR_HANDLING_REFUSE_INCOMPLETE));
    LiveCamera passive(95);
    ASSERT_EQ(passive.openStatus(), STATUS_SUCCESS);
    ASSERT_EQ(passive.startLive(), STATUS_SUCCESS);
    ASSERT_TRUE(master.nextFrame(5s));
    ASSERT_TRUE(passive.nextFrame(5s));

    RawController reader(cam.ip());
    const auto port = reader.read(orvyn::protocol::reg::SCP0);
    ASSERT_TRUE(port && *port != 0);
    Forger forger(parseAddress(cam.ip()), parseAddress(group), static_cast<std::uint16_t>(*port));
    const auto started = Clock::now();
    while (!forger.ready() && Clock::now() - started < 2s) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(forger.ready()) << "the forger's sockets";

    // Warm up under the forged load, then watch for 3 s.
    Watched m, p;
    const auto warmUntil = Clock::now() + 700ms;
    while (Clock::now() < warmUntil) look(master, m), look(passive, p);
    m = {}, p = {};
    const auto warm = processResources();
    const std::uint64_t forgedBefore = forger.sent();
    const auto from = Clock::now();
    while (Clock::now() - from < 3s) look(master, m), look(passive, p);
    const auto to = Clock::now();
    const std::uint64_t forged = forger.sent() - forgedBefore;
    const auto end = processResources();

    const std::size_t sent = forger.realBlocks(from, to);
    const double seconds = std::chrono::duration<double>(to - from).count();
    std::cout << "forged " << forged / seconds << " datagrams/s; camera sent " << sent
              << " blocks; controller " << m.frames.size() << " frames (" << 100.0 * m.frames.size() / sent
              << " %), mode 1 " << p.frames.size() << " frames (" << 100.0 * p.frames.size() / sent
              << " %)\n";
    ASSERT_GE(sent, static_cast<std::size_t>(kFps * 3 / 2)) << "the camera streamed";
    EXPECT_GE(forged / seconds, kForgedPerSecond * 0.7) << "the forged load ran";
    EXPECT_GE(m.frames.size() * 10, sent * 8) << "the controller keeps 80 % of its frames";
    EXPECT_GE(p.frames.size() * 10, sent * 8) << "mode 1 keeps 80 % of its frames";
    EXPECT_EQ(m.damaged, 0) << "every frame the controller shows is the stream's";
    EXPECT_EQ(p.damaged, 0) << "every frame mode 1 shows is the stream's";
    EXPECT_EQ(passive.sensor().maxWidth, kWidth);
    EXPECT_EQ(passive.sensor().maxHeight, kHeight);
    const auto ms = master.stats(), ps = passive.stats();
    EXPECT_GT(ms.packetsBad, 0u) << "the forged packets are counted";
    EXPECT_GT(ps.packetsBad, 0u);
    EXPECT_EQ(ps.framesDelivered, ps.framesComplete) << "mode 1 shows only whole blocks";
    expectResourcesLevel(warm, end, kResidentSlack);
}
