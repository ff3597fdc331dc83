// The frame assembler under test: a harness that runs one assembler fed by a small packet source
// (deterministic loss, reordering, duplicates, damaged packets) and records what it delivers and asks
// for, and the packets and modes the assembler tests share.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "lib/frame_assembler.h"
#include "lib/stream_receiver.h"
#include "net/udp_socket.h"
#include "stream_source.h"

namespace orvyn::assembler_test {

using namespace orvyn::camera;
using namespace orvyn::protocol;
using orvyn::net::ReceiveBatch;
using orvyn::net::UdpSocket;
using orvyn::testing::Datagram;
using orvyn::testing::StreamSource;
using namespace std::chrono_literals;

using Clock = FrameAssembler::Clock;

struct Delivered {
    std::uint64_t blockId;
    bool complete;
    std::vector<std::uint8_t> data;
};

// Runs one assembler and records what it delivers and asks for.
struct Harness {
    StreamSource source;
    std::unique_ptr<FrameAssembler> assembler;
    std::vector<Delivered> frames;
    std::vector<ResendRange> resends;
    Clock::time_point now = Clock::time_point{} + 1h;

    explicit Harness(AssemblerMode mode, StreamSource s = {}) : source(s) {
        AssemblerConfig config;
        config.mode = mode;
        config.width = source.width;
        config.height = source.height;
        config.packetSize = source.packetSize;
        config.extendedIds = source.extendedIds;
        config.resendDelay = 1ms;
        config.resendRetry = 10ms;
        config.blockTimeout = 200ms;
        assembler = FrameAssembler::create(config);
        if (!assembler) throw std::runtime_error("no assembler");
        attach();
    }
    explicit Harness(const AssemblerConfig &config) {
        assembler = FrameAssembler::create(config);
        if (!assembler) throw std::runtime_error("no assembler");
        attach();
    }
    void attach() {
        assembler->setFrameSink([this](const FrameView &f) {
            frames.push_back(
                {f.blockId, f.complete, std::vector<std::uint8_t>(f.data.begin(), f.data.end())});
        });
        assembler->setResendSink([this](const ResendRange &r) { resends.push_back(r); });
    }

    // From receiveInPlaces() on, datagrams go over a loopback socket in batches of `placed` and each
    // batch is received into the places the assembler plans, as the stream receiver does; with `runs`,
    // the batch goes out as UDP GSO runs to a socket that takes them whole, as a camera sending runs
    // on this host reaches a receiver.
    std::size_t placed = 0;
    bool runs = false;
    std::optional<UdpSocket> receiver, sender;
    std::unique_ptr<ReceiveBatch> batch;
    std::vector<Datagram> pending;

    void receiveInPlaces(std::size_t batchSize, bool asRuns = false) {
        placed = batchSize;
        runs = asRuns;
        auto boundReceiver = UdpSocket::bind({0x7F000001, 0});
        auto boundSender = UdpSocket::bind({0x7F000001, 0});
        if (!boundReceiver || !boundSender) throw std::runtime_error("no loopback socket");
        receiver = std::move(*boundReceiver);
        sender = std::move(*boundSender);
        receiver->setReceiveBuffer(8 << 20);
        if (runs && !receiver->acceptRuns()) throw std::runtime_error("no UDP_GRO");
        batch = std::make_unique<ReceiveBatch>(batchSize, 0x10000, assembler->headerSize());
    }
    void flush() {
        if (runs) {
            orvyn::net::SendBatch out(pending.size(), true);
            for (const auto &d : pending) out.add(d, {});
            ASSERT_EQ(out.flush(*sender, receiver->local(), 1000ms), pending.size());
        } else {
            for (const auto &d : pending) ASSERT_TRUE(sender->sendTo(d, receiver->local()));
        }
        std::size_t got = 0;
        while (got < pending.size()) {
            const auto plan = assembler->planLanding(placed);
            const std::vector<FrameAssembler::Landing> landings(plan.begin(), plan.end());
            for (std::size_t i = 0; i < landings.size(); ++i) batch->land(i, landings[i].place);
            ASSERT_TRUE(receiver->waitReadable(2s)) << "a datagram sent on loopback did not come";
            got += batch->receive(*receiver);
            EXPECT_EQ(feedBatch(*assembler, *batch, landings, 0x7F000001, now), 0u);
        }
        pending.clear();
    }

    void feed(const Datagram &d) {
        if (placed == 0) return assembler->onDatagram(d, now);
        pending.push_back(d);
        if (pending.size() == placed) flush();
    }
    void send(std::uint64_t block, const std::vector<std::uint32_t> &packetIds, bool resent = false) {
        for (auto k : packetIds) feed(source.packet(block, k, resent));
    }
    void advance(Clock::duration d) {
        if (placed > 0) flush();
        now += d;
        assembler->poll(now);
    }
    const StreamStats &stats() const { return assembler->stats().stream; }

    // An image whose payload place k holds block sources[k-1]'s bytes (0: zeros).
    std::vector<std::uint8_t> composed(const std::vector<std::uint64_t> &sources) const {
        const auto layout = source.layout();
        std::vector<std::uint8_t> out(layout.payloadSize, 0);
        for (std::uint32_t k = 1; k <= layout.packetCount; ++k) {
            if (sources.at(k - 1) == 0) continue;
            const auto img = source.image(sources[k - 1]);
            const auto r = layout.range(k);
            std::copy(img.begin() + r.offset, img.begin() + r.offset + r.size, out.begin() + r.offset);
        }
        return out;
    }
    std::vector<std::uint8_t> whole(std::uint64_t block) const { return source.image(block); }
};

// Packets of one block to send, by packet id.
struct Send {
    std::uint64_t block;
    std::vector<std::uint32_t> packets;
};

// The source's blocks have 5 payload packets (ids 1..5), leader 0 and trailer 6.
inline const std::vector<std::uint32_t> kAll = {0, 1, 2, 3, 4, 5, 6};
inline std::vector<std::uint32_t> without(std::initializer_list<std::uint32_t> dropped) {
    return StreamSource{}.allBut(dropped);
}
inline std::vector<std::uint64_t> same(std::uint64_t block) {
    return std::vector<std::uint64_t>(5, block);
}

inline constexpr auto R = AssemblerMode::RefuseIncomplete;
inline constexpr auto I = AssemblerMode::IgnoreErrors;
inline constexpr auto MC = AssemblerMode::MergeOnComplete;
inline constexpr auto MN = AssemblerMode::MergeOnNew;

inline Datagram resized(Datagram d, std::size_t size) {
    d.resize(size, 0x55);
    return d;
}

inline Datagram withPacketId(Datagram d, std::uint32_t id) {
    d[5] = static_cast<std::uint8_t>(id >> 16);
    d[6] = static_cast<std::uint8_t>(id >> 8);
    d[7] = static_cast<std::uint8_t>(id);
    return d;
}

inline Datagram withBlockId(Datagram d, std::uint16_t id) {
    d[2] = static_cast<std::uint8_t>(id >> 8);
    d[3] = static_cast<std::uint8_t>(id);
    return d;
}

inline Datagram leaderOf(std::uint64_t block, std::uint32_t width, std::uint32_t height, std::uint32_t format,
                         std::uint16_t paddingX = 0) {
    GvspHeader h;
    h.blockId = block;
    GvspImageLeader l;
    l.width = width;
    l.height = height;
    l.pixelFormat = format;
    l.paddingX = paddingX;
    Datagram d(64);
    d.resize(encodeGvspLeader(h, l, d));
    return d;
}

}  // namespace orvyn::assembler_test
