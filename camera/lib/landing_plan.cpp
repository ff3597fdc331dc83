// The landing plan of a stream's receive batches.
#include "lib/landing_plan.h"

namespace orvyn::camera {

LandingPlan::LandingPlan(const protocol::GvspLayout &layout, bool extendedIds)
    : layout_(layout), extendedIds_(extendedIds) {}

std::size_t LandingPlan::headerSize() const {
    return extendedIds_ ? protocol::GVSP_EXTENDED_HEADER_SIZE : protocol::GVSP_HEADER_SIZE;
}

void LandingPlan::planBlock(const Target &t) {
    // The target's payload packets after its highest seen that have not been written, at their places.
    const std::size_t count = landings_.size();
    for (std::uint32_t k = t.highestSeen + 1; k <= layout_.packetCount && planned_ < count; ++k, ++planned_) {
        if (t.written && ((*t.written)[k >> 6] >> (k & 63) & 1u)) continue;
        const auto range = layout_.range(k);
        landings_[planned_] = {{t.image + range.offset, range.size}, t.id, k};
    }
}

bool LandingPlan::plan(std::size_t count, const Stream &stream) {
    landings_.assign(count, Landing{});
    reservedSlot_ = -1;
    planned_ = 0;
    bool trailerDue = !newestTrailerSeen_;
    if (stream.newest) {
        if (!stream.newest->image) return false;
        planBlock(*stream.newest);
        trailerDue = !stream.newest->trailerSeen;
    }
    if (!stream.pastNewest) return false;
    // Past the newest block: its trailer unless it came, the next block's leader unless that block is
    // open with it, then the next block's payload.
    const auto &next = stream.next;
    planned_ += (trailerDue ? 1 : 0) + (next && next->leaderSeen ? 0 : 1);
    if (planned_ >= count) return false;
    if (next) {
        if (next->image) planBlock(*next);
        return false;
    }
    nextId_ = following(stream.newestId);
    return true;
}

void LandingPlan::planInFreeSlot(int slot, std::uint8_t *image) {
    reservedSlot_ = slot;
    reservedFor_ = nextId_;
    planBlock({nextId_, 0, nullptr, image});
}

bool LandingPlan::landedAsPlanned(const Landing &landing, std::span<const std::uint8_t> head,
                                  std::size_t length) const {
    if (landing.place.empty() || head.size() != headerSize() || length != head.size() + landing.place.size())
        return false;
    const auto packet = protocol::decodeGvspPayloadPieces(head, landing.place);
    return packet && packet->header.extendedIds == extendedIds_ &&
           packet->header.blockId == landing.blockId && packet->header.packetId == landing.packetId;
}

}  // namespace orvyn::camera
