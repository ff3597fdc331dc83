// The landing plan of a stream's receive batches.
#include "lib/landing_plan.h"

namespace orvyn::camera {

LandingPlan::LandingPlan(const protocol::GvspLayout &layout, bool extendedIds)
    : layout_(layout), extendedIds_(extendedIds) {}

std::size_t LandingPlan::headerSize() const {
    return extendedIds_ ? protocol::GVSP_EXTENDED_HEADER_SIZE : protocol::GVSP_HEADER_SIZE;
}

std::span<const LandingPlan::Landing> LandingPlan::plan(std::size_t count, const Stream &stream) {
    landings_.assign(count, Landing{});
    reservedSlot_ = -1;
    std::size_t i = 0;
    // The target's payload packets after its highest seen that have not been written, at their places.
    auto planBlock = [&](const Target &t) {
        for (std::uint32_t k = t.highestSeen + 1; k <= layout_.packetCount && i < count; ++k, ++i) {
            if (t.written && ((*t.written)[k >> 6] >> (k & 63) & 1u)) continue;
            const auto range = layout_.range(k);
            landings_[i] = {{t.image + range.offset, range.size}, t.id, k};
        }
    };
    bool trailerDue = !newestTrailerSeen_;
    if (stream.newest) {
        if (!stream.newest->image) return landings_;
        planBlock(*stream.newest);
        trailerDue = !stream.newest->trailerSeen;
    }
    if (!stream.pastNewest) return landings_;
    // Past the newest block: its trailer unless it came, the next block's leader unless that block is
    // open with it, then the next block's payload.
    const auto &next = stream.next;
    i += (trailerDue ? 1 : 0) + (next && next->leaderSeen ? 0 : 1);
    if (i >= count) return landings_;
    if (next) {
        if (next->image) planBlock(*next);
        return landings_;
    }
    if (stream.freeSlot < 0) return landings_;
    reservedSlot_ = stream.freeSlot;
    reservedFor_ = following(stream.newestId);
    planBlock({reservedFor_, 0, nullptr, stream.freeImage});
    return landings_;
}

bool LandingPlan::landedAsPlanned(const Landing &landing, std::span<const std::uint8_t> head,
                                  std::size_t length) const {
    if (landing.place.empty() || head.size() != headerSize() || length != head.size() + landing.place.size())
        return false;
    const auto packet = protocol::decodeGvspPayloadPieces(head, landing.place);
    return packet && packet->header.extendedIds == extendedIds_ && packet->header.blockId == landing.blockId &&
           packet->header.packetId == landing.packetId;
}

}  // namespace orvyn::camera
