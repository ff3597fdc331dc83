// Block reassembly for the controller and the four error-handling modes of a virtual device.
#include "lib/frame_assembler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvyn::camera {

using protocol::GvspFormat;
using protocol::GvspPacket;

namespace {

constexpr std::size_t kSlotAlignment = 64;
// Slots that may be pinned by readers (or retired while pinned) on top of the ones being assembled.
constexpr unsigned kSpareSlots = 2;

struct FreeDeleter {
    void operator()(std::uint8_t *p) const { std::free(p); }
};

bool testBit(const std::vector<std::uint64_t> &bits, std::uint32_t i) {
    return (bits[i >> 6] >> (i & 63)) & 1u;
}
void setBit(std::vector<std::uint64_t> &bits, std::uint32_t i) {
    bits[i >> 6] |= std::uint64_t{1} << (i & 63);
}

}  // namespace

struct FrameAssembler::Slot {
    enum class State { Free, Assembling, Merge, Ready, Retired };
    std::unique_ptr<std::uint8_t, FreeDeleter> memory;
    State state = State::Free;
    int pins = 0;
    FrameView view;
};

struct FrameAssembler::Block {
    bool active = false;
    bool rejected = false;  // its leader named another format
    std::uint64_t id = 0;
    int slot = -1;
    std::vector<std::uint64_t> received;  // payload packet k at bit k
    std::uint32_t receivedCount = 0;
    std::uint32_t highestSeen = 0;
    bool leaderSeen = false;
    bool trailerSeen = false;
    Clock::time_point firstSeen{};
    Clock::time_point lastPacket{};
    // Resend bookkeeping (controller).
    unsigned rounds = 0;
    std::optional<Clock::time_point> gapSince;
    Clock::time_point lastRound{};

    std::uint32_t missing(std::uint32_t count) const { return count - receivedCount; }
};

std::optional<AssemblerMode> modeForErrorHandling(int errorHandling) {
    switch (errorHandling) {
        case ERROR_HANDLING_REFUSE_INCOMPLETE:
            return AssemblerMode::RefuseIncomplete;
        case ERROR_HANDLING_IGNORE_ERRORS:
            return AssemblerMode::IgnoreErrors;
        case ERROR_HANDLING_MERGE_ON_COMPLETE:
            return AssemblerMode::MergeOnComplete;
        case ERROR_HANDLING_MERGE_ON_NEW:
            return AssemblerMode::MergeOnNew;
        default:
            return std::nullopt;
    }
}

std::unique_ptr<FrameAssembler> FrameAssembler::create(const AssemblerConfig &config) {
    auto layout = protocol::makeGvspLayout(config.width, config.height, config.pixelFormat, config.packetSize,
                                           config.extendedIds);
    if (!layout) return nullptr;
    if (config.maxRangesPerRound == 0) return nullptr;
    auto assembler = std::unique_ptr<FrameAssembler>(new FrameAssembler(config, *layout));
    for (const auto &slot : assembler->slots_)
        if (!slot.memory) return nullptr;
    return assembler;
}

FrameAssembler::FrameAssembler(const AssemblerConfig &config, const protocol::GvspLayout &layout)
    : config_(config), layout_(layout) {
    const unsigned openLimit = controller() ? config_.maxBlocksBehind + 1 : 1;
    const bool merging = config_.mode == AssemblerMode::MergeOnComplete;
    // Merge on complete writes every packet into the merge image, so its blocks need no slot.
    const unsigned slotCount = (merging ? 1 : openLimit) + 1 + kSpareSlots;
    const std::size_t bytes = (layout_.payloadSize + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
    slots_.resize(slotCount);
    for (auto &slot : slots_)
        slot.memory.reset(static_cast<std::uint8_t *>(std::aligned_alloc(kSlotAlignment, bytes)));

    const std::size_t words = (static_cast<std::size_t>(layout_.packetCount) + 1 + 63) / 64;
    blocks_.resize(openLimit);
    for (auto &block : blocks_) block.received.assign(words, 0);
    if (merging) {
        mergeWritten_.assign(words, 0);
        mergeSlot_ = takeFreeSlot();
        slots_[mergeSlot_].state = Slot::State::Merge;
        std::memset(slots_[mergeSlot_].memory.get(), 0, layout_.payloadSize);
    }
}

FrameAssembler::~FrameAssembler() = default;

std::size_t FrameAssembler::slotCount() const {
    return slots_.size();
}

std::int64_t FrameAssembler::blockDistance(std::uint64_t a, std::uint64_t b) const {
    if (config_.extendedIds) return static_cast<std::int64_t>(a - b);
    // Standard ids run 1..65535 and wrap to 1: a ring of 65535 places.
    constexpr std::int64_t ring = 0xFFFF;
    std::int64_t d = (static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b)) % ring;
    if (d < 0) d += ring;
    if (d > ring / 2) d -= ring;
    return d;
}

FrameAssembler::Block *FrameAssembler::findOpen(std::uint64_t blockId) {
    for (auto &block : blocks_)
        if (block.active && block.id == blockId) return &block;
    return nullptr;
}

int FrameAssembler::takeFreeSlot() {
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].state == Slot::State::Free && slots_[i].pins == 0) return static_cast<int>(i);
    return -1;
}

FrameAssembler::Block *FrameAssembler::openBlock(std::uint64_t blockId, Clock::time_point now) {
    Block *block = nullptr;
    for (auto &b : blocks_)
        if (!b.active) {
            block = &b;
            break;
        }
    if (!block) {
        // Controller with every block open: the oldest one has waited longest for its resends.
        Block *oldest = nullptr;
        for (auto &b : blocks_)
            if (!oldest || blockDistance(b.id, oldest->id) < 0) oldest = &b;
        giveUp(*oldest);
        block = oldest;
    }
    block->active = true;
    block->rejected = false;
    block->id = blockId;
    block->slot = -1;
    if (config_.mode != AssemblerMode::MergeOnComplete) {
        block->slot = takeFreeSlot();
        if (block->slot >= 0) slots_[block->slot].state = Slot::State::Assembling;
    }
    std::fill(block->received.begin(), block->received.end(), 0);
    block->receivedCount = 0;
    block->highestSeen = 0;
    block->leaderSeen = false;
    block->trailerSeen = false;
    block->firstSeen = now;
    block->lastPacket = now;
    block->rounds = 0;
    block->gapSince.reset();
    block->lastRound = {};
    return block;
}

void FrameAssembler::restart() {
    for (auto &block : blocks_) {
        if (!block.active) continue;
        if (controller())
            giveUp(block);
        else
            endBlock(block);
    }
    lastDeliveredBlock_.reset();
}

void FrameAssembler::onDatagram(std::span<const std::uint8_t> datagram, Clock::time_point now) {
    ++stats_.stream.packetsReceived;
    if (config_.restartAfterQuiet > AssemblerConfig::Duration::zero() && haveNewest_ &&
        now - lastDatagram_ >= config_.restartAfterQuiet)
        quietBefore_ = true;
    lastDatagram_ = now;
    const auto decoded = protocol::decodeGvsp(datagram);
    if (!decoded) return bad();
    const GvspPacket &packet = *decoded;
    const auto &h = packet.header;

    // Checks that need no block: ids against the stream's id mode and the layout, sizes against it.
    if (h.extendedIds != config_.extendedIds || h.blockId == 0) return bad();
    if (h.isError()) {
        if (h.packetId > layout_.trailerPacketId()) return bad();
    } else {
        switch (h.format) {
            case GvspFormat::Leader:
                if (h.packetId != 0) return bad();
                break;
            case GvspFormat::Trailer:
                if (h.packetId != layout_.trailerPacketId() || packet.trailer.sizeY > config_.height)
                    return bad();
                break;
            case GvspFormat::Payload:
                if (h.packetId == 0 || h.packetId > layout_.packetCount ||
                    packet.data.size() != layout_.range(h.packetId).size)
                    return bad();
                break;
        }
    }

    Block *block = nullptr;
    if (!haveNewest_) {
        haveNewest_ = true;
        newestBlock_ = h.blockId;
        block = openBlock(h.blockId, now);
    } else {
        const std::int64_t d = blockDistance(h.blockId, newestBlock_);
        if (d > 0) {
            if (d > static_cast<std::int64_t>(kMaxSkip)) {
                restart();
            } else {
                stats_.stream.framesDropped += static_cast<std::uint64_t>(d - 1);
                for (auto &b : blocks_) {
                    if (!b.active) continue;
                    if (!controller())
                        endBlock(b);
                    else if (blockDistance(h.blockId, b.id) >
                             static_cast<std::int64_t>(config_.maxBlocksBehind))
                        giveUp(b);
                    else if (!b.gapSince && b.receivedCount < layout_.packetCount)
                        b.gapSince = now;  // a newer block began: this one's tail is not coming
                }
            }
            newestBlock_ = h.blockId;
            block = openBlock(h.blockId, now);
            quietBefore_ = false;
        } else {
            block = findOpen(h.blockId);
            const bool restartedStream = quietBefore_ && !h.isError() && h.format == GvspFormat::Leader;
            if (!block) {
                if (d > -static_cast<std::int64_t>(kLateWindow) && !restartedStream) {
                    // The trailer of a block that was whole at its last payload packet comes after
                    // the end as a matter of course; only pixels that came too late count.
                    if (!h.isError() && h.format == GvspFormat::Payload) ++stats_.packetsLate;
                    return;
                }
                // Far behind: only a leader can start the stream again; anything else is stale.
                if (h.isError() || h.format != GvspFormat::Leader) return bad();
                restart();
                newestBlock_ = h.blockId;
                block = openBlock(h.blockId, now);
                quietBefore_ = false;
            }
        }
    }
    accept(*block, packet, now);
}

void FrameAssembler::accept(Block &block, const GvspPacket &packet, Clock::time_point now) {
    const auto &h = packet.header;
    block.lastPacket = now;
    if (block.rejected) return bad();

    if (h.isError()) {
        // The camera cannot resend: stop asking, the block is given up once its last round has had time.
        if (controller() && block.rounds < config_.maxResendRounds) {
            if (block.rounds == 0) block.lastRound = now;
            block.rounds = config_.maxResendRounds;
        }
        return;
    }

    switch (h.format) {
        case GvspFormat::Leader: {
            const auto &l = packet.leader;
            if (l.pixelFormat != config_.pixelFormat || l.width != config_.width ||
                l.height != config_.height || l.paddingX != 0 || l.paddingY != 0) {
                bad();
                ++stats_.formatMismatches;
                ++stats_.stream.framesDropped;
                block.rejected = true;
                if (block.slot >= 0) {
                    slots_[block.slot].state = Slot::State::Free;
                    block.slot = -1;
                }
                return;
            }
            if (block.leaderSeen) {
                ++stats_.packetsDuplicate;
                return;
            }
            block.leaderSeen = true;
            if (h.isResent()) ++stats_.stream.packetsResent;
            return;
        }
        case GvspFormat::Trailer:
            if (block.trailerSeen) {
                ++stats_.packetsDuplicate;
                return;
            }
            block.trailerSeen = true;
            if (h.isResent()) ++stats_.stream.packetsResent;
            if (!controller())
                endBlock(block);
            else if (block.receivedCount < layout_.packetCount && !block.gapSince)
                block.gapSince = now;  // the camera is done with it: whatever is missing is lost
            return;
        case GvspFormat::Payload:
            break;
    }

    const std::uint32_t k = h.packetId;
    if (testBit(block.received, k)) {
        ++stats_.packetsDuplicate;
        return;
    }
    setBit(block.received, k);
    ++block.receivedCount;
    if (k > block.highestSeen + 1 && !block.gapSince) block.gapSince = now;  // something was skipped
    block.highestSeen = std::max(block.highestSeen, k);
    if (h.isResent()) ++stats_.stream.packetsResent;

    const auto range = layout_.range(k);
    if (config_.mode == AssemblerMode::MergeOnComplete) {
        std::memcpy(slots_[mergeSlot_].memory.get() + range.offset, packet.data.data(), range.size);
        if (!testBit(mergeWritten_, k)) {
            setBit(mergeWritten_, k);
            ++mergeWrittenCount_;
        }
        if (mergeWrittenCount_ == layout_.packetCount) {
            const int next = takeFreeSlot();
            if (next >= 0) {
                const int merged = mergeSlot_;
                mergeSlot_ = next;
                slots_[mergeSlot_].state = Slot::State::Merge;
                deliverSlot(merged, &block, true, 0);
            }
            std::fill(mergeWritten_.begin(), mergeWritten_.end(), 0);
            mergeWrittenCount_ = 0;
        }
    } else if (block.slot >= 0) {
        std::memcpy(slots_[block.slot].memory.get() + range.offset, packet.data.data(), range.size);
    }

    if (block.receivedCount == layout_.packetCount) {
        if (controller())
            finishComplete(block);
        else
            endBlock(block);
    }
}

void FrameAssembler::endBlock(Block &block) {
    if (block.rejected) return closeBlock(block);  // counted as dropped when it was rejected
    const std::uint32_t missing = block.missing(layout_.packetCount);
    const bool complete = missing == 0;
    if (complete) {
        ++stats_.stream.framesComplete;
    } else {
        ++stats_.stream.framesIncomplete;
        stats_.stream.packetsLost += missing;
    }
    if (config_.mode == AssemblerMode::MergeOnComplete) return closeBlock(block);
    const bool deliver = block.slot >= 0 && (complete || config_.mode != AssemblerMode::RefuseIncomplete);
    if (!deliver) {
        ++stats_.stream.framesDropped;
        return closeBlock(block);
    }
    std::uint8_t *image = slots_[block.slot].memory.get();
    if (!complete) {
        if (config_.mode == AssemblerMode::MergeOnNew && readySlot_ >= 0)
            fillHolesFrom(block, image, slots_[readySlot_].memory.get());
        else
            zeroHoles(block, image);
    }
    const int slot = block.slot;
    block.slot = -1;
    deliverSlot(slot, &block, complete, missing);
    closeBlock(block);
}

void FrameAssembler::finishComplete(Block &block) {
    ++stats_.stream.framesComplete;
    // Resends can finish an older block after a newer one was shown; the view never goes back.
    const bool older = lastDeliveredBlock_ && blockDistance(block.id, *lastDeliveredBlock_) <= 0;
    if (older || block.slot < 0) {
        ++stats_.stream.framesDropped;
        return closeBlock(block);
    }
    const int slot = block.slot;
    block.slot = -1;
    deliverSlot(slot, &block, true, 0);
    closeBlock(block);
}

void FrameAssembler::giveUp(Block &block) {
    if (!block.rejected) {
        ++stats_.stream.framesIncomplete;
        ++stats_.stream.framesDropped;
        stats_.stream.packetsLost += block.missing(layout_.packetCount);
    }
    closeBlock(block);
}

void FrameAssembler::closeBlock(Block &block) {
    if (block.slot >= 0) slots_[block.slot].state = Slot::State::Free;
    block.slot = -1;
    block.active = false;
}

void FrameAssembler::deliverSlot(int slot, const Block *block, bool complete, std::uint32_t missing) {
    if (readySlot_ >= 0) {
        Slot &old = slots_[readySlot_];
        old.state = old.pins > 0 ? Slot::State::Retired : Slot::State::Free;
    }
    readySlot_ = slot;
    Slot &s = slots_[slot];
    s.state = Slot::State::Ready;
    s.view.blockId = block->id;
    s.view.sequence = ++sequence_;
    s.view.width = config_.width;
    s.view.height = config_.height;
    s.view.pixelFormat = config_.pixelFormat;
    s.view.complete = complete;
    s.view.missingPackets = missing;
    s.view.data = {s.memory.get(), layout_.payloadSize};
    lastDeliveredBlock_ = block->id;
    ++stats_.stream.framesDelivered;
    if (frameSink_) frameSink_(s.view);
}

void FrameAssembler::zeroHoles(Block &block, std::uint8_t *image) {
    for (std::uint32_t k = 1; k <= layout_.packetCount; ++k) {
        if (testBit(block.received, k)) continue;
        const auto range = layout_.range(k);
        std::memset(image + range.offset, 0, range.size);
    }
}

void FrameAssembler::fillHolesFrom(Block &block, std::uint8_t *image, const std::uint8_t *reference) {
    for (std::uint32_t k = 1; k <= layout_.packetCount; ++k) {
        if (testBit(block.received, k)) continue;
        const auto range = layout_.range(k);
        std::memcpy(image + range.offset, reference + range.offset, range.size);
    }
}

std::uint32_t FrameAssembler::missingLimit(const Block &block, Clock::time_point now) const {
    // Packets past the highest one seen may simply not have come yet, unless the block is over on
    // the camera's side: its trailer came, a newer block began, or it has been quiet for a while.
    if (block.trailerSeen || block.id != newestBlock_ || now - block.lastPacket >= config_.resendRetry)
        return layout_.packetCount;
    return block.highestSeen > 0 ? block.highestSeen - 1 : 0;
}

void FrameAssembler::requestResends(Block &block, Clock::time_point now) {
    if (block.rejected || block.rounds >= config_.maxResendRounds) return;
    const std::uint32_t limit = missingLimit(block, now);
    std::uint32_t lastMissing = 0;
    for (std::uint32_t k = limit; k >= 1; --k)
        if (!testBit(block.received, k)) {
            lastMissing = k;
            break;
        }
    if (lastMissing == 0) {
        block.gapSince.reset();
        return;
    }
    if (!block.gapSince) block.gapSince = now;
    const auto due =
        block.rounds == 0 ? *block.gapSince + config_.resendDelay : block.lastRound + config_.resendRetry;
    if (now < due) return;

    unsigned ranges = 0;
    std::uint32_t k = 1;
    while (k <= lastMissing) {
        if (testBit(block.received, k)) {
            ++k;
            continue;
        }
        std::uint32_t end = k;
        if (ranges + 1 == config_.maxRangesPerRound) {
            end = lastMissing;  // the last range allowed covers everything left
        } else {
            while (end < lastMissing && !testBit(block.received, end + 1)) ++end;
        }
        ++ranges;
        ++stats_.resendRanges;
        if (resendSink_) resendSink_(ResendRange{block.id, k, end});
        k = end + 1;
    }
    ++block.rounds;
    block.lastRound = now;
}

void FrameAssembler::poll(Clock::time_point now) {
    for (auto &block : blocks_) {
        if (!block.active) continue;
        if (controller()) {
            if (now - block.firstSeen >= config_.blockTimeout ||
                (block.rounds >= config_.maxResendRounds && now - block.lastRound >= config_.resendRetry))
                giveUp(block);
            else
                requestResends(block, now);
        } else if (now - block.lastPacket >= config_.blockTimeout) {
            endBlock(block);
        }
    }
}

std::optional<FrameAssembler::Clock::time_point> FrameAssembler::nextDeadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&next](Clock::time_point t) {
        if (!next || t < *next) next = t;
    };
    for (const auto &block : blocks_) {
        if (!block.active) continue;
        if (!controller()) {
            consider(block.lastPacket + config_.blockTimeout);
            continue;
        }
        consider(block.firstSeen + config_.blockTimeout);
        if (block.rejected) continue;  // nothing is asked again for a block of another format
        if (block.rounds >= config_.maxResendRounds) {
            consider(block.lastRound + config_.resendRetry);
            continue;
        }
        Clock::time_point due = block.rounds > 0 ? block.lastRound + config_.resendRetry
                                : block.gapSince ? *block.gapSince + config_.resendDelay
                                                 : block.lastPacket + config_.resendRetry;
        // While the block's tail may still come, a round asks only for gaps below the highest packet
        // seen (missingLimit); with none there, nothing is due before the block has gone quiet.
        const bool tailOver = block.trailerSeen || block.id != newestBlock_;
        if (!tailOver && block.receivedCount >= block.highestSeen)
            due = std::max(due, block.lastPacket + config_.resendRetry);
        consider(due);
    }
    return next;
}

std::optional<FrameAssembler::Pinned> FrameAssembler::acquireNewest() {
    if (readySlot_ < 0) return std::nullopt;
    Slot &s = slots_[readySlot_];
    ++s.pins;
    return Pinned{readySlot_, s.view};
}

void FrameAssembler::release(const Pinned &pinned) {
    if (pinned.slot < 0 || static_cast<std::size_t>(pinned.slot) >= slots_.size()) return;
    Slot &s = slots_[pinned.slot];
    if (s.pins > 0) --s.pins;
    if (s.pins == 0 && s.state == Slot::State::Retired) s.state = Slot::State::Free;
}

}  // namespace orvyn::camera
