// Reassembles the GVSP blocks of one stream into whole frames in a fixed set of frame slots, by one of
// the receive modes: the controller's (complete frames, resends asked for) or a virtual device's
// error handling. No sockets, no threads: the owner feeds datagrams and a clock and serialises calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "lib/landing_plan.h"
#include "orvyn_api.h"
#include "protocol/gvsp.h"

namespace orvyn::camera {

enum class AssemblerMode {
    // The controlling receiver: complete frames only; missing packets are asked for again
    // (resend sink) until the block is given up.
    Controller,
    // A virtual device's error handling (ERROR_HANDLING_*):
    RefuseIncomplete,  // 1: a block is delivered only when every payload packet arrived
    IgnoreErrors,      // 2: a block is delivered when it ends; holes are zero
    MergeOnComplete,   // 3: packets go into one merge image, delivered whenever every place has
                       //    been written since the last delivery
    MergeOnNew,        // 4: the merge image is delivered when each block ends; a hole keeps the
                       //    newest data that place received (zero before any)
};

// The mode for an errorHandling value 1..4; nothing for any other value.
std::optional<AssemblerMode> modeForErrorHandling(int errorHandling);

// What a mode does, every rule of it in one place: the assembler reads these, never the mode.
struct ModeRules {
    // Missing packets are asked for again, until the block is given up; an error status counts as
    // the camera's answer to such a request.
    bool asksForResends = false;
    // A block with holes stays open for resends (which the controller asks for and the camera sends
    // to the whole group) past its trailer and newer blocks, up to maxBlocksBehind behind the newest;
    // made whole late, it is shown only if no newer frame was.
    bool keepsHolesOpen = false;
    // A block ends at its trailer, but only once its last payload packet came: a trailer before that
    // may be forged, and the block ends when a newer one is confirmed or by time.
    bool endsAtTrailerAfterLastPayload = false;
    // A block that ends with holes is delivered; otherwise it is dropped.
    bool deliversIncomplete = false;
    // Packets go into one merge image, delivered whenever every place has been written since the last
    // delivery; the blocks themselves deliver nothing.
    bool merges = false;
    // The holes of a block delivered incomplete keep the last delivered frame's data (zero before any).
    bool fillsHolesFromLastFrame = false;
};

constexpr ModeRules modeRules(AssemblerMode mode) {
    switch (mode) {
        case AssemblerMode::Controller:
            return {.asksForResends = true, .keepsHolesOpen = true};
        case AssemblerMode::RefuseIncomplete:
            return {.keepsHolesOpen = true};
        case AssemblerMode::IgnoreErrors:
            return {.endsAtTrailerAfterLastPayload = true, .deliversIncomplete = true};
        case AssemblerMode::MergeOnComplete:
            return {.endsAtTrailerAfterLastPayload = true, .merges = true};
        case AssemblerMode::MergeOnNew:
            return {.endsAtTrailerAfterLastPayload = true,
                    .deliversIncomplete = true,
                    .fillsHolesFromLastFrame = true};
    }
    return {};
}

struct AssemblerConfig {
    AssemblerMode mode = AssemblerMode::Controller;
    // The stream's format, from the camera's registers or its first leader. A leader that names another
    // format is a bad packet and its block is dropped.
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelFormat = protocol::PIXEL_FORMAT_RGB8;
    std::uint32_t packetSize = 0;  // SCPS0 packet size, IP and UDP headers included
    bool extendedIds = false;

    using Duration = std::chrono::steady_clock::duration;
    // A block ends by itself when no packet of it came for this long (the stream paused or stopped).
    Duration blockTimeout = std::chrono::milliseconds(200);
    // A leader that comes after the stream was quiet this long may start the block ids anew, even
    // close behind the newest (a camera that restarted its stream); zero: only far behind.
    Duration restartAfterQuiet = Duration::zero();
    // Controller: a gap is asked for this long after it was seen (room for reordering) ...
    Duration resendDelay = std::chrono::milliseconds(1);
    // ... and again after this long, at most `maxResendRounds` times per block.
    Duration resendRetry = std::chrono::milliseconds(10);
    unsigned maxResendRounds = 3;
    unsigned maxRangesPerRound = 16;
    // Controller, and passive refusing incomplete frames: a block this many block ids behind the newest
    // is given up.
    unsigned maxBlocksBehind = 3;
};

// A finished frame as the assembler holds it; `data` stays valid while its slot is pinned
// (acquireNewest) or, in the frame sink, until the sink returns.
struct FrameView {
    std::uint64_t blockId = 0;
    std::uint64_t sequence = 0;   // 1 for the first delivered frame, +1 for each after it
    std::uint64_t timestamp = 0;  // the block leader's camera timestamp; 0 when no leader came
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelFormat = 0;
    bool complete = false;             // every payload packet of the block arrived
    std::uint32_t missingPackets = 0;  // payload packets of the block that never came
    std::span<const std::uint8_t> data;
};

// A range of packets of one block to ask the camera for again.
struct ResendRange {
    std::uint64_t blockId = 0;
    std::uint32_t firstPacketId = 0;
    std::uint32_t lastPacketId = 0;
    bool operator==(const ResendRange &) const = default;
};

// StreamStats plus what only the assembler sees.
struct AssemblerStats {
    StreamStats stream{};
    std::uint64_t packetsDuplicate = 0;  // a packet that had arrived already
    std::uint64_t packetsLate = 0;       // a payload packet of a block that had ended already
    std::uint64_t resendRanges = 0;      // ranges handed to the resend sink
    std::uint64_t formatMismatches = 0;  // leaders naming another format than the configured one
    std::uint64_t blocksDiscarded = 0;   // tentative blocks that never confirmed (their packets are bad)
    std::uint64_t payloadsInPlace = 0;   // payload packets the kernel wrote straight into their place
};

// Counting, per block that ends: complete or incomplete; incomplete blocks add their missing payload
// packets to packetsLost. framesDropped counts blocks whose data reaches no delivered frame: refused or
// given up, rejected for a foreign format, superseded by a newer delivered frame, or never seen at all
// (a block id skipped). The merge modes drop no block: every packet that arrived is merged.
// Leader and trailer carry no pixels: a block whose payload packets all arrived is complete without
// them and is delivered at once; they are never asked for again.
//
// Block ids are compared modulo their width (16-bit: 1..65535, 0 is never data). A packet of a block
// older than the newest that is no longer open is late (dropped, not bad) within `kLateWindow` blocks
// and stale (bad) beyond.
//
// Anyone on the segment can send with the camera's source address, so no single packet may end, skip
// or restart anything. A block is the camera's (confirmed) once `kConfirmPackets` of its payload
// packets came; only then does it become the newest, end the blocks before it, or, when its id is far
// from the stream's (more than `kMaxSkip` ahead, or a leader far behind), count as the camera starting
// its block ids again. Until then it is tentative: it is never delivered nor asked for again, and
// tentative blocks that never confirm are dropped as bad, the one with the fewest packets first when
// room is needed. A leader of another format is bad; its block takes no pixels until a leader that
// fits comes for it (the one that fits is kept). An error status counts only as the answer to a
// resend the controller asked for. How a block ends (at its trailer, when a newer one confirms, by
// time) and what it delivers follow the mode's ModeRules; one step ends every block by them. With
// `restartAfterQuiet` set, a leader close behind the newest
// that comes after a quiet stream opens a block too, which counts as a restart once it confirms.
class FrameAssembler {
public:
    using Clock = std::chrono::steady_clock;
    using FrameSink = std::function<void(const FrameView &)>;
    using ResendSink = std::function<void(const ResendRange &)>;

    static constexpr unsigned kLateWindow = 64;
    static constexpr unsigned kMaxSkip = 256;
    static constexpr std::uint32_t kConfirmPackets = 2;
    // Room for blocks that are not confirmed, on top of the ones the mode assembles.
    static constexpr unsigned kTentativeBlocks = 3;

    // Nothing when the format and packet size give no valid layout (see protocol::makeGvspLayout).
    static std::unique_ptr<FrameAssembler> create(const AssemblerConfig &config);
    ~FrameAssembler();
    FrameAssembler(const FrameAssembler &) = delete;
    FrameAssembler &operator=(const FrameAssembler &) = delete;

    void setFrameSink(FrameSink sink) { frameSink_ = std::move(sink); }
    void setResendSink(ResendSink sink) { resendSink_ = std::move(sink); }

    // One received datagram (GVSP UDP payload). Every field is checked; a bad one is counted and dropped.
    void onDatagram(std::span<const std::uint8_t> datagram, Clock::time_point now);

    // Receiving straight into the frame slots, so each payload byte is copied once (by the kernel).
    using Landing = LandingPlan::Landing;
    // GVSP header bytes of the stream's id mode: what a receiver keeps apart from the landing place.
    std::size_t headerSize() const { return plan_.headerSize(); }
    // Plans where the data of the next `count` datagrams lands (see LandingPlan::plan), in the slots of
    // the blocks open now and the one the next block will open with; nothing in the merge image past the
    // newest block. Valid until the next call other than landedAsPlanned and onLanded.
    std::span<const Landing> planLanding(std::size_t count);
    // Whether a datagram of `length` bytes whose first headerSize() bytes are `head` and whose others all
    // went into `landing.place` is the planned payload packet: then onLanded takes it where it lies.
    // Anything else (another packet, a leader, a foreign datagram) the receiver makes whole and passes
    // to onDatagram before handing in any datagram of the same batch.
    bool landedAsPlanned(const Landing &landing, std::span<const std::uint8_t> head,
                         std::size_t length) const {
        return plan_.landedAsPlanned(landing, head, length);
    }
    // A payload packet received in two pieces, its data in its place already: the checks of onDatagram,
    // without the copy.
    void onLanded(std::span<const std::uint8_t> head, std::span<const std::uint8_t> data,
                  Clock::time_point now);
    // Runs the clock: asks for resends that are due, gives up or ends blocks whose time ran out.
    // The owner calls it after each batch of datagrams and when the socket stays quiet, with the time
    // up to which every datagram that came is in; `endByTime` false while more are known to wait
    // (their block's time has not run out, the receiver was late).
    void poll(Clock::time_point now, bool endByTime = true);
    // The earliest time poll() has something to do, if anything is open.
    std::optional<Clock::time_point> nextDeadline() const;

    // The newest delivered frame, pinned: its memory is not reused until release(). Nothing before the
    // first frame. The pin may be read on another thread as long as acquire/release are serialised
    // with every other call.
    struct Pinned {
        int slot = -1;
        FrameView frame;
    };
    std::optional<Pinned> acquireNewest();
    // The sequence of the frame acquireNewest would pin; 0 before the first.
    std::uint64_t newestSequence() const;
    void release(const Pinned &pinned);

    const AssemblerStats &stats() const { return stats_; }
    const AssemblerConfig &config() const { return config_; }
    const protocol::GvspLayout &layout() const { return layout_; }
    std::size_t slotCount() const;

private:
    struct Slot;
    struct Block;

    FrameAssembler(const AssemblerConfig &config, const protocol::GvspLayout &layout);

    std::int64_t blockDistance(std::uint64_t a, std::uint64_t b) const;  // a - b, modulo the id width
    void bad() { ++stats_.stream.packetsBad; }

    Block *findOpen(std::uint64_t blockId);
    Block *openBlock(std::uint64_t blockId, Clock::time_point now);
    Block *evictionVictim(std::uint64_t forBlock);
    int takeFreeSlot(int except = -1);
    void noteDatagram(Clock::time_point now);  // every datagram, before it is read
    void onPacket(const protocol::GvspPacket &packet, Clock::time_point now);
    Block *blockFor(const protocol::GvspPacket &packet, Clock::time_point now);
    void accept(Block &block, const protocol::GvspPacket &packet, Clock::time_point now);
    void acceptLeader(Block &block, const protocol::GvspPacket &packet);
    void confirm(Block &block, Clock::time_point now);  // the block is the camera's: newest, or a restart
    bool inSequence(const Block &block) const;          // at or behind the newest, within the late window
    void retire(Block &block);                          // ends by time or for room: discarded or ended
    void discard(Block &block);                         // tentative, never confirmed: its packets are bad
    void merge(const Block &block, std::uint32_t k, std::span<const std::uint8_t> data);  // merge on complete
    void place(std::uint8_t *to, std::span<const std::uint8_t> data);  // copies unless it landed there
    // The block is over, whole or not: counted, then delivered or given up by the mode's rules.
    void endBlock(Block &block);
    void closeBlock(Block &block);  // frees the block's tracking and slot
    void deliverSlot(int slot, const Block *block, bool complete, std::uint32_t missing);
    void zeroHoles(Block &block, std::uint8_t *image);
    void fillHolesFrom(Block &block, std::uint8_t *image, const std::uint8_t *reference);
    void requestResends(Block &block, Clock::time_point now);
    // The deadline rules, each written once for poll() and nextDeadline():
    Clock::time_point tailOverAt(const Block &block) const;   // packets past the highest seen are missing
    Clock::time_point resendDueAt(const Block &block) const;  // controller: the next resend round
    Clock::time_point endsAt(const Block &block) const;       // the block ends or is given up by time
    std::uint32_t missingLimit(const Block &block, Clock::time_point now) const;

    AssemblerConfig config_;
    ModeRules rules_;
    protocol::GvspLayout layout_;
    FrameSink frameSink_;
    ResendSink resendSink_;
    AssemblerStats stats_;

    std::vector<Slot> slots_;
    std::vector<Block> blocks_;
    bool haveNewest_ = false;
    std::uint64_t newestBlock_ = 0;
    Clock::time_point lastDatagram_{};
    bool quietBefore_ = false;  // the stream was quiet past restartAfterQuiet and no block confirmed since
    int readySlot_ = -1;        // the newest delivered frame
    std::uint64_t sequence_ = 0;
    std::optional<std::uint64_t> lastDeliveredBlock_;

    LandingPlan plan_;

    // Merge on complete: the image being merged and which places it got since the last delivery.
    int mergeSlot_ = -1;
    std::vector<std::uint64_t> mergeWritten_;
    std::uint32_t mergeWrittenCount_ = 0;
};

}  // namespace orvyn::camera
