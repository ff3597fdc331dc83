// GVSP datagrams into the frame assembler for a frame of a fixed size (16 x 10 RGB8, 100 data bytes a
// packet), in every receive mode, with the clock driven by the input. Input: one byte for the mode
// (low seven bits % 5: the controller, then error handling 1..4; bit 7: extended ids), then records whose op
// byte asks for a poll (bit 0), a pin held or checked and released (bit 1), a jump to the next
// deadline (bit 2), the datagram received into the place the assembler plans for it (bit 3: written
// there as the kernel would, then handed in as the stream receiver does); the advance counts 100
// microseconds.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz_records.h"
#include "lib/frame_assembler.h"

using namespace orvyn::camera;
namespace protocol = orvyn::protocol;

namespace {

constexpr std::uint32_t kWidth = 16;
constexpr std::uint32_t kHeight = 10;
constexpr std::size_t kDataPerPacket = 100;

struct Held {
    FrameAssembler::Pinned pin;
    std::vector<std::uint8_t> copy;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    orvyn::fuzz::RecordReader reader({data, size});
    const std::uint8_t setup = reader.byte();
    AssemblerConfig config;
    const int mode = (setup & 0x7F) % 5;
    config.mode = mode == 0 ? AssemblerMode::Controller : *modeForErrorHandling(mode);
    config.extendedIds = (setup & 0x80) != 0;
    config.width = kWidth;
    config.height = kHeight;
    config.packetSize = static_cast<std::uint32_t>(
        protocol::IP_UDP_HEADER_SIZE +
        (config.extendedIds ? protocol::GVSP_EXTENDED_HEADER_SIZE : protocol::GVSP_HEADER_SIZE) +
        kDataPerPacket);
    auto assembler = FrameAssembler::create(config);
    ORVYN_FUZZ_CHECK(assembler);
    const auto layout = assembler->layout();
    const bool completeOnly =
        config.mode == AssemblerMode::Controller || config.mode == AssemblerMode::RefuseIncomplete;

    std::uint64_t delivered = 0;
    assembler->setFrameSink([&](const FrameView &frame) {
        ++delivered;
        ORVYN_FUZZ_CHECK(frame.sequence == delivered);
        ORVYN_FUZZ_CHECK(frame.width == kWidth && frame.height == kHeight);
        ORVYN_FUZZ_CHECK(frame.data.size() == layout.payloadSize);
        ORVYN_FUZZ_CHECK(!frame.complete || frame.missingPackets == 0);
        ORVYN_FUZZ_CHECK(!completeOnly || frame.complete);
        ORVYN_FUZZ_CHECK(frame.missingPackets <= layout.packetCount);
        // Every byte is read, so a frame that points at freed or foreign memory is caught.
        std::uint8_t sum = 0;
        for (auto b : frame.data) sum = static_cast<std::uint8_t>(sum ^ b);
        (void)sum;
    });
    assembler->setResendSink([&](const ResendRange &range) {
        ORVYN_FUZZ_CHECK(config.mode == AssemblerMode::Controller);
        ORVYN_FUZZ_CHECK(range.firstPacketId >= 1 && range.firstPacketId <= range.lastPacketId);
        ORVYN_FUZZ_CHECK(range.lastPacketId <= layout.packetCount);
        ORVYN_FUZZ_CHECK(config.extendedIds || (range.blockId >= 1 && range.blockId <= 0xFFFF));
    });

    // A pinned frame must not change until it is released, whatever arrives meanwhile.
    std::optional<Held> held;
    auto checkAndRelease = [&] {
        ORVYN_FUZZ_CHECK(held->pin.frame.data.size() == held->copy.size());
        ORVYN_FUZZ_CHECK(std::memcmp(held->pin.frame.data.data(), held->copy.data(), held->copy.size()) == 0);
        assembler->release(held->pin);
        held.reset();
    };

    auto now = FrameAssembler::Clock::time_point{} + std::chrono::hours(1);
    orvyn::fuzz::Record record;
    while (reader.next(record)) {
        now += std::chrono::microseconds(100) * record.advance;
        const auto plan =
            (record.op & 8) ? assembler->planLanding(1) : std::span<const FrameAssembler::Landing>{};
        if (!plan.empty() && !plan[0].place.empty()) {
            // The head stays apart; the bytes after it go into the place as far as it holds them.
            const std::span<const std::uint8_t> datagram(record.datagram);
            const auto head = datagram.first(std::min(datagram.size(), assembler->headerSize()));
            const auto rest = datagram.subspan(head.size());
            const auto place = plan[0].place.first(std::min(rest.size(), plan[0].place.size()));
            if (!place.empty()) std::memmove(place.data(), rest.data(), place.size());
            if (assembler->landedAsPlanned(plan[0], head, datagram.size()))
                assembler->onLanded(head, place, now);
            else
                assembler->onDatagram(datagram, now);
        } else {
            assembler->onDatagram(record.datagram, now);
        }
        if (record.op & 1) assembler->poll(now);
        if (record.op & 4) {
            if (auto deadline = assembler->nextDeadline()) {
                if (*deadline > now) now = *deadline;
                assembler->poll(now);
            }
        }
        if (record.op & 2) {
            if (held) {
                checkAndRelease();
            } else if (auto pin = assembler->acquireNewest()) {
                ORVYN_FUZZ_CHECK(delivered > 0);
                ORVYN_FUZZ_CHECK(pin->frame.data.size() == layout.payloadSize);
                held = Held{*pin, {pin->frame.data.begin(), pin->frame.data.end()}};
            } else {
                ORVYN_FUZZ_CHECK(delivered == 0);
            }
        }
    }
    if (held) checkAndRelease();
    // Time runs on until every open block has ended or been given up; each round must make progress.
    for (int round = 0; round < 64; ++round) {
        auto deadline = assembler->nextDeadline();
        if (!deadline) break;
        ORVYN_FUZZ_CHECK(round < 63);
        now = std::max(now, *deadline);
        assembler->poll(now);
    }

    const auto &stats = assembler->stats();
    ORVYN_FUZZ_CHECK(stats.stream.framesDelivered == delivered);
    return 0;
}
