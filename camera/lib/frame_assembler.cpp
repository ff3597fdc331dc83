// Block reassembly for the controller and the four error-handling modes of a virtual device.
#include "lib/frame_assembler.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "sys/anonymous_memory.h"

namespace orvyn::camera {

using protocol::GvspFormat;
using protocol::GvspPacket;

namespace {

// Slots that may be pinned by readers (or retired while pinned) on top of the ones being assembled.
constexpr unsigned kSpareSlots = 2;

bool testBit(const std::vector<std::uint64_t> &bits, std::uint32_t i) {
    return (bits[i >> 6] >> (i & 63)) & 1u;
}
void setBit(std::vector<std::uint64_t> &bits, std::uint32_t i) {
    bits[i >> 6] |= std::uint64_t{1} << (i & 63);
}

}  // namespace

struct FrameAssembler::Slot {
    enum class State { Free, Assembling, Merge, Ready, Retired };
    sys::AnonymousMemory memory;
    State state = State::Free;
    int pins = 0;
    FrameView view;
};

struct FrameAssembler::Block {
    bool active = false;
    bool rejected = false;    // a leader named another format, and none that fits came
    bool confirmed = false;   // enough payload packets came: the camera sends this block
    bool afterQuiet = false;  // opened close behind the newest after a quiet stream: a restart if it confirms
    std::uint64_t id = 0;
    std::uint32_t packets = 0;  // datagrams taken into the block, bad ones apart
    int slot = -1;
    std::vector<std::uint64_t> received;  // payload packet k at bit k
    // Merge on complete: the payload packet that came before the block confirmed (one at most).
    std::vector<std::uint8_t> held;
    std::uint32_t heldId = 0;
    std::uint32_t receivedCount = 0;
    std::uint32_t highestSeen = 0;
    bool leaderSeen = false;
    bool trailerSeen = false;
    std::uint64_t timestamp = 0;  // from the leader
    Clock::time_point lastPacket{};
    // Resend bookkeeping (controller).
    unsigned rounds = 0;
    std::optional<Clock::time_point> gapSince;
    Clock::time_point lastRound{};

    std::uint32_t missing(std::uint32_t count) const { return count - receivedCount; }
};

namespace {

// What the assembler takes for granted of every mode's rules: a block asked for again stays open for
// the answer; a block that waits for resends does not end at its trailer; holes filled from the last
// frame are holes of a delivered frame; the merge image is the one place a merging mode delivers.
constexpr bool rulesHold(AssemblerMode mode) {
    const ModeRules r = modeRules(mode);
    return (!r.asksForResends || r.keepsHolesOpen) && r.endsAtTrailerAfterLastPayload != r.keepsHolesOpen &&
           (!r.fillsHolesFromLastFrame || r.deliversIncomplete) && (!r.merges || !r.deliversIncomplete);
}
static_assert(rulesHold(AssemblerMode::Controller) && rulesHold(AssemblerMode::RefuseIncomplete) &&
              rulesHold(AssemblerMode::IgnoreErrors) && rulesHold(AssemblerMode::MergeOnComplete) &&
              rulesHold(AssemblerMode::MergeOnNew));

}  // namespace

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
    : config_(config), rules_(modeRules(config.mode)), layout_(layout), plan_(layout, config.extendedIds) {
    // Blocks that wait for resends stay open up to maxBlocksBehind behind the newest; the other passive
    // modes assemble the newest block and the one after it until that one confirms.
    const unsigned openLimit = (rules_.keepsHolesOpen ? config_.maxBlocksBehind + 1 : 2) + kTentativeBlocks;
    const bool merging = rules_.merges;
    // Merge on complete writes every packet into the merge image, so its blocks need no slot.
    const unsigned slotCount = (merging ? 1 : openLimit) + 1 + kSpareSlots;
    slots_.resize(slotCount);
    for (auto &slot : slots_) slot.memory = sys::AnonymousMemory(layout_.payloadSize);

    const std::size_t words = (static_cast<std::size_t>(layout_.packetCount) + 1 + 63) / 64;
    blocks_.resize(openLimit);
    static_assert(kConfirmPackets == 2, "merge on complete holds one packet until a block confirms");
    for (auto &block : blocks_) {
        block.received.assign(words, 0);
        if (merging) block.held.resize(layout_.bytesPerPacket);
    }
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

int FrameAssembler::takeFreeSlot(int except) {
    for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].state == Slot::State::Free && slots_[i].pins == 0 && static_cast<int>(i) != except)
            return static_cast<int>(i);
    return -1;
}

FrameAssembler::Block *FrameAssembler::evictionVictim(std::uint64_t forBlock) {
    // Among tentative blocks the least likely to be the camera's: one far from the stream before one
    // near it, then the fewest payload packets, then the furthest ahead, then the longest quiet.
    auto key = [this](const Block &b) {
        const std::int64_t d = haveNewest_ ? blockDistance(b.id, newestBlock_) : 0;
        const bool far =
            d > static_cast<std::int64_t>(kMaxSkip) || d <= -static_cast<std::int64_t>(kLateWindow);
        return std::tuple(far, -static_cast<std::int64_t>(b.receivedCount), d,
                          -b.lastPacket.time_since_epoch().count());
    };
    Block *victim = nullptr;
    for (auto &b : blocks_) {
        if (b.confirmed || b.id == forBlock) continue;
        if (!victim || key(b) > key(*victim)) victim = &b;
    }
    if (victim) return victim;
    // Every block confirmed: the oldest has waited longest.
    for (auto &b : blocks_)
        if (!victim || blockDistance(b.id, victim->id) < 0) victim = &b;
    return victim;
}

FrameAssembler::Block *FrameAssembler::openBlock(std::uint64_t blockId, Clock::time_point now) {
    Block *block = nullptr;
    for (auto &b : blocks_)
        if (!b.active) {
            block = &b;
            break;
        }
    if (!block) {
        block = evictionVictim(blockId);
        retire(*block);
    }
    block->active = true;
    block->rejected = false;
    block->confirmed = false;
    block->afterQuiet = false;
    block->id = blockId;
    block->packets = 0;
    block->slot = -1;
    if (!rules_.merges) {
        // The block the landing plan expects takes the slot its payload may be landing in; any other
        // block keeps off that slot, so what landed there stays untouched until its block opens.
        const int reserved = plan_.reservedSlot();
        const bool planned = reserved >= 0 && blockId == plan_.reservedFor() &&
                             slots_[reserved].state == Slot::State::Free && slots_[reserved].pins == 0;
        block->slot = planned ? reserved : takeFreeSlot(reserved);
        plan_.clearReservation();
        if (block->slot >= 0) slots_[block->slot].state = Slot::State::Assembling;
    }
    std::fill(block->received.begin(), block->received.end(), 0);
    block->receivedCount = 0;
    block->heldId = 0;
    block->highestSeen = 0;
    block->leaderSeen = false;
    block->trailerSeen = false;
    block->timestamp = 0;
    block->lastPacket = now;
    block->rounds = 0;
    block->gapSince.reset();
    block->lastRound = {};
    return block;
}

bool FrameAssembler::inSequence(const Block &block) const {
    if (!haveNewest_) return false;
    const std::int64_t d = blockDistance(block.id, newestBlock_);
    return d <= 0 && d > -static_cast<std::int64_t>(kLateWindow);
}

void FrameAssembler::discard(Block &block) {
    stats_.stream.packetsBad += block.packets;
    ++stats_.blocksDiscarded;
    closeBlock(block);
}

void FrameAssembler::retire(Block &block) {
    // A tentative block ahead of the stream or far from it never showed it is the camera's.
    if (!block.confirmed && !inSequence(block)) return discard(block);
    endBlock(block);
}

void FrameAssembler::confirm(Block &block, Clock::time_point now) {
    block.confirmed = true;
    if (!haveNewest_) {
        haveNewest_ = true;
        newestBlock_ = block.id;
        return;
    }
    const std::int64_t d = blockDistance(block.id, newestBlock_);
    if (d <= 0 && d > -static_cast<std::int64_t>(kLateWindow) && !block.afterQuiet)
        return;  // an older block of the stream
    quietBefore_ = false;
    if (d > 0 && d <= static_cast<std::int64_t>(kMaxSkip)) {
        // The stream moved on: blocks between that were never seen are dropped, older ones end.
        std::uint64_t between = 0;
        for (auto &b : blocks_) {
            if (!b.active || &b == &block) continue;
            const std::int64_t ahead = blockDistance(b.id, newestBlock_);
            if (ahead > 0 && ahead < d) ++between;
        }
        stats_.stream.framesDropped += static_cast<std::uint64_t>(d - 1) - between;
        const std::uint64_t previous = newestBlock_;
        newestBlock_ = block.id;
        for (auto &b : blocks_) {
            if (!b.active || &b == &block) continue;
            const std::int64_t behind = blockDistance(block.id, b.id);
            if (behind <= 0) continue;  // ahead of the new newest: still to come
            if (blockDistance(b.id, previous) <= -static_cast<std::int64_t>(kLateWindow)) {
                discard(b);  // far behind: never part of the stream
            } else if (!rules_.keepsHolesOpen || b.rejected ||
                       behind > static_cast<std::int64_t>(config_.maxBlocksBehind)) {
                // Over, or waiting for resends no more: too far behind, or of another format (no
                // leader that fits comes any more).
                endBlock(b);
            } else if (!b.gapSince && b.receivedCount < layout_.packetCount) {
                b.gapSince = now;  // a newer block began: this one's tail is not coming
            }
        }
        return;
    }
    // Far from the stream, and confirmed: the camera counts its blocks from the start again.
    for (auto &b : blocks_) {
        if (!b.active || &b == &block) continue;
        if (!b.confirmed)
            discard(b);
        else
            endBlock(b);
    }
    lastDeliveredBlock_.reset();
    newestBlock_ = block.id;
}

FrameAssembler::Block *FrameAssembler::blockFor(const GvspPacket &packet, Clock::time_point now) {
    const auto &h = packet.header;
    if (Block *open = findOpen(h.blockId)) return open;
    const std::int64_t d = haveNewest_ ? blockDistance(h.blockId, newestBlock_) : 0;
    const bool late = haveNewest_ && d <= 0 && d > -static_cast<std::int64_t>(kLateWindow);
    // An error status answers a resend of an open block, or comes late for one that ended; one for any
    // other block is not the camera's. Only the controller asks, so only it counts them.
    if (h.isError()) {
        if (rules_.asksForResends && !late) bad();
        return nullptr;
    }
    if (haveNewest_) {
        if (late && quietBefore_ && h.format == GvspFormat::Leader) {
            // After a quiet spell a camera that restarted its stream counts its blocks from 1 again,
            // close behind where it stopped.
            Block *block = openBlock(h.blockId, now);
            block->afterQuiet = true;
            return block;
        }
        if (late) {
            // The trailer of a block that was whole at its last payload packet comes after the end as
            // a matter of course; only pixels that came too late count.
            if (h.format == GvspFormat::Payload) ++stats_.packetsLate;
            if (h.format == GvspFormat::Trailer && h.blockId == newestBlock_)
                plan_.setNewestTrailerSeen(true);
            return nullptr;
        }
        // Far behind: only a leader may start the stream again; anything else is stale.
        if (d <= 0 && h.format != GvspFormat::Leader) {
            bad();
            return nullptr;
        }
    }
    return openBlock(h.blockId, now);
}

void FrameAssembler::noteDatagram(Clock::time_point now) {
    ++stats_.stream.packetsReceived;
    if (config_.restartAfterQuiet > AssemblerConfig::Duration::zero() && haveNewest_ &&
        now - lastDatagram_ >= config_.restartAfterQuiet)
        quietBefore_ = true;
    lastDatagram_ = now;
}

void FrameAssembler::onDatagram(std::span<const std::uint8_t> datagram, Clock::time_point now) {
    noteDatagram(now);
    const auto decoded = protocol::decodeGvsp(datagram);
    if (!decoded) return bad();
    onPacket(*decoded, now);
}

void FrameAssembler::onLanded(std::span<const std::uint8_t> head, std::span<const std::uint8_t> data,
                              Clock::time_point now) {
    noteDatagram(now);
    const auto decoded = protocol::decodeGvspPayloadPieces(head, data);
    if (!decoded) return bad();
    onPacket(*decoded, now);
}

std::span<const FrameAssembler::Landing> FrameAssembler::planLanding(std::size_t count) {
    LandingPlan::Stream stream;
    auto target = [this](const Block &b, int slot, const std::vector<std::uint64_t> &written) {
        std::uint8_t *image = b.rejected || slot < 0 ? nullptr : slots_[slot].memory.get();
        return LandingPlan::Target{b.id, b.highestSeen, &written, image, b.leaderSeen, b.trailerSeen};
    };
    // Before any block confirmed, the one block open (if only one is) is taken for the stream's.
    const Block *newest = haveNewest_ ? findOpen(newestBlock_) : nullptr;
    if (!haveNewest_) {
        for (const auto &b : blocks_) {
            if (!b.active) continue;
            if (newest) {
                plan_.plan(count, {});
                return plan_.landings();
            }
            newest = &b;
        }
    }
    if (newest) {
        stream.newest = rules_.merges ? target(*newest, mergeSlot_, mergeWritten_)
                                      : target(*newest, newest->slot, newest->received);
    }
    // The merge image past the newest block is the newest block's places again: nothing is planned there.
    stream.pastNewest = haveNewest_ && !rules_.merges;
    if (stream.pastNewest) {
        stream.newestId = newestBlock_;
        if (const Block *next = findOpen(plan_.following(newestBlock_)))
            stream.next = target(*next, next->slot, next->received);
    }
    if (plan_.plan(count, stream)) {
        if (const int free = takeFreeSlot(); free >= 0) plan_.planInFreeSlot(free, slots_[free].memory.get());
    }
    return plan_.landings();
}

void FrameAssembler::onPacket(const GvspPacket &packet, Clock::time_point now) {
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
    if (Block *block = blockFor(packet, now)) accept(*block, packet, now);
}

void FrameAssembler::acceptLeader(Block &block, const GvspPacket &packet) {
    const auto &l = packet.leader;
    const bool fits = l.pixelFormat == config_.pixelFormat && l.width == config_.width &&
                      l.height == config_.height && l.paddingX == 0 && l.paddingY == 0;
    if (!fits) {
        bad();
        ++stats_.formatMismatches;
        // Until a leader that fits comes, the block takes no pixels; once one came, it stays.
        if (!block.leaderSeen) block.rejected = true;
        return;
    }
    if (block.leaderSeen) {
        ++stats_.packetsDuplicate;
        return;
    }
    block.leaderSeen = true;
    block.timestamp = packet.leader.timestamp;
    block.rejected = false;
    ++block.packets;
    if (packet.header.isResent()) ++stats_.stream.packetsResent;
}

void FrameAssembler::accept(Block &block, const GvspPacket &packet, Clock::time_point now) {
    const auto &h = packet.header;
    block.lastPacket = now;

    if (h.isError()) {
        // The camera cannot resend a packet this controller asked for: stop asking, the block is given
        // up once its last round has had time. Before any round was asked it is not the camera's answer.
        if (!rules_.asksForResends) return;
        if (block.rounds == 0) return bad();
        if (h.packetId >= 1 && h.packetId <= layout_.packetCount && !testBit(block.received, h.packetId))
            block.rounds = std::max(block.rounds, config_.maxResendRounds);
        return;
    }
    if (h.format == GvspFormat::Leader) return acceptLeader(block, packet);
    if (block.rejected) return bad();

    if (h.format == GvspFormat::Trailer) {
        if (block.trailerSeen) {
            ++stats_.packetsDuplicate;
            return;
        }
        block.trailerSeen = true;
        ++block.packets;
        if (h.isResent()) ++stats_.stream.packetsResent;
        if (rules_.endsAtTrailerAfterLastPayload) {
            if (block.confirmed && block.highestSeen == layout_.packetCount) endBlock(block);
        } else if (rules_.keepsHolesOpen && block.receivedCount < layout_.packetCount && !block.gapSince) {
            block.gapSince = now;  // the camera is done with it: whatever is missing is lost
        }
        return;
    }

    const std::uint32_t k = h.packetId;
    if (testBit(block.received, k)) {
        ++stats_.packetsDuplicate;
        return;
    }
    setBit(block.received, k);
    ++block.receivedCount;
    ++block.packets;
    if (k > block.highestSeen + 1 && !block.gapSince) block.gapSince = now;  // something was skipped
    block.highestSeen = std::max(block.highestSeen, k);
    if (h.isResent()) ++stats_.stream.packetsResent;

    const bool wasConfirmed = block.confirmed;
    if (!block.confirmed && block.receivedCount >= std::min(kConfirmPackets, layout_.packetCount))
        confirm(block, now);
    if (!rules_.merges) {
        if (block.slot >= 0) place(slots_[block.slot].memory.get() + layout_.range(k).offset, packet.data);
    } else if (!block.confirmed) {
        // The merge image takes the camera's pixels only: hold this one until the block confirms.
        std::memcpy(block.held.data(), packet.data.data(), packet.data.size());
        block.heldId = k;
    } else {
        if (!wasConfirmed && block.heldId != 0)
            merge(block, block.heldId, std::span(block.held).first(layout_.range(block.heldId).size));
        merge(block, k, packet.data);
    }
    if (block.receivedCount == layout_.packetCount) endBlock(block);
}

void FrameAssembler::place(std::uint8_t *to, std::span<const std::uint8_t> data) {
    // Data that landed in its place is there already; anything else is copied once.
    if (to == data.data()) {
        ++stats_.payloadsInPlace;
        return;
    }
    std::memcpy(to, data.data(), data.size());
}

void FrameAssembler::merge(const Block &block, std::uint32_t k, std::span<const std::uint8_t> data) {
    place(slots_[mergeSlot_].memory.get() + layout_.range(k).offset, data);
    if (!testBit(mergeWritten_, k)) {
        setBit(mergeWritten_, k);
        ++mergeWrittenCount_;
    }
    if (mergeWrittenCount_ < layout_.packetCount) return;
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

void FrameAssembler::endBlock(Block &block) {
    if (block.rejected) {
        ++stats_.stream.framesDropped;
        return closeBlock(block);
    }
    const std::uint32_t missing = block.missing(layout_.packetCount);
    const bool complete = missing == 0;
    if (complete) {
        ++stats_.stream.framesComplete;
    } else {
        ++stats_.stream.framesIncomplete;
        stats_.stream.packetsLost += missing;
    }
    if (rules_.merges) return closeBlock(block);
    // Resends can finish an older block after a newer one was shown; the view never goes back.
    const bool older =
        rules_.keepsHolesOpen && lastDeliveredBlock_ && blockDistance(block.id, *lastDeliveredBlock_) <= 0;
    // A tentative block may be anybody's: its pixels are never shown.
    const bool deliver =
        block.slot >= 0 && block.confirmed && !older && (complete || rules_.deliversIncomplete);
    if (!deliver) {
        ++stats_.stream.framesDropped;
        return closeBlock(block);
    }
    std::uint8_t *image = slots_[block.slot].memory.get();
    if (!complete) {
        if (rules_.fillsHolesFromLastFrame && readySlot_ >= 0)
            fillHolesFrom(block, image, slots_[readySlot_].memory.get());
        else
            zeroHoles(block, image);
    }
    const int slot = block.slot;
    block.slot = -1;
    deliverSlot(slot, &block, complete, missing);
    closeBlock(block);
}

void FrameAssembler::closeBlock(Block &block) {
    if (block.id == newestBlock_) plan_.setNewestTrailerSeen(block.trailerSeen);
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
    s.view.timestamp = block->timestamp;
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

FrameAssembler::Clock::time_point FrameAssembler::tailOverAt(const Block &block) const {
    // The camera is done with the block once a newer block began or its trailer came (and no packet
    // after it); before that, the packets past the highest one seen may simply not have come yet,
    // until the block has been quiet.
    if (haveNewest_ && blockDistance(newestBlock_, block.id) > 0) return Clock::time_point::min();
    // A trailer that packets of the block still follow is forged or overtaken: it ends nothing.
    if (block.trailerSeen) return block.lastPacket + config_.resendDelay;
    return block.lastPacket + config_.resendRetry;
}

FrameAssembler::Clock::time_point FrameAssembler::resendDueAt(const Block &block) const {
    // A gap is given resendDelay for reordering, a round resendRetry to be answered.
    Clock::time_point due = block.rounds > 0 ? block.lastRound + config_.resendRetry
                            : block.gapSince ? *block.gapSince + config_.resendDelay
                                             : block.lastPacket + config_.resendRetry;
    // With no gap below the highest packet seen there is nothing to ask for before the tail is over.
    if (block.receivedCount >= block.highestSeen) due = std::max(due, tailOverAt(block));
    return due;
}

FrameAssembler::Clock::time_point FrameAssembler::endsAt(const Block &block) const {
    // Counted from the block's last packet, never its first: a block that takes longer than the timeout
    // to arrive (a slow link, a large frame, a camera held up) is still coming while packets of it come.
    const Clock::time_point deadline = block.lastPacket + config_.blockTimeout;
    if (!rules_.asksForResends) return deadline;
    // Once the resend budget is spent, the last round has resendRetry to be answered.
    if (block.rounds >= config_.maxResendRounds)
        return std::min(deadline, block.lastRound + config_.resendRetry);
    return deadline;
}

std::uint32_t FrameAssembler::missingLimit(const Block &block, Clock::time_point now) const {
    if (now >= tailOverAt(block)) return layout_.packetCount;
    return block.highestSeen > 0 ? block.highestSeen - 1 : 0;
}

void FrameAssembler::requestResends(Block &block, Clock::time_point now) {
    if (block.rejected || !block.confirmed || block.rounds >= config_.maxResendRounds) return;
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
    if (now < resendDueAt(block)) return;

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

void FrameAssembler::poll(Clock::time_point now, bool endByTime) {
    for (auto &block : blocks_) {
        if (!block.active) continue;
        if (now >= endsAt(block)) {
            if (endByTime) retire(block);
        } else if (rules_.asksForResends) {
            requestResends(block, now);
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
        consider(endsAt(block));
        // Nothing is asked again for a tentative block, one of another format, or once the budget is spent.
        if (rules_.asksForResends && block.confirmed && !block.rejected &&
            block.rounds < config_.maxResendRounds)
            consider(resendDueAt(block));
    }
    return next;
}

std::optional<FrameAssembler::Pinned> FrameAssembler::acquireNewest() {
    if (readySlot_ < 0) return std::nullopt;
    Slot &s = slots_[readySlot_];
    ++s.pins;
    return Pinned{readySlot_, s.view};
}

std::uint64_t FrameAssembler::newestSequence() const {
    return readySlot_ < 0 ? 0 : slots_[readySlot_].view.sequence;
}

void FrameAssembler::release(const Pinned &pinned) {
    if (pinned.slot < 0 || static_cast<std::size_t>(pinned.slot) >= slots_.size()) return;
    Slot &s = slots_[pinned.slot];
    if (s.pins > 0) --s.pins;
    if (s.pins == 0 && s.state == Slot::State::Retired) s.state = Slot::State::Free;
}

}  // namespace orvyn::camera
