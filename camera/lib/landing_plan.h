// Where the data of a stream's next datagrams is to land, so the kernel writes each payload byte
// straight into its place in a frame slot. The assembler says what it holds (the newest block, the
// next one, a free slot); the plan lays the places out and later tells a datagram that landed as
// planned from anything else. No sockets, no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/gvsp.h"

namespace orvyn::camera {

class LandingPlan {
public:
    struct Landing {
        std::span<std::uint8_t> place;  // empty: nowhere to land, the datagram goes to the receiver's buffer
        std::uint64_t blockId = 0;
        std::uint32_t packetId = 0;
    };
    // A block as the plan sees it.
    struct Target {
        std::uint64_t id = 0;
        std::uint32_t highestSeen = 0;  // the highest payload packet id that came
        // Payload packet k at bit k: arrived (the merge image: written since its last delivery); null: none.
        const std::vector<std::uint64_t> *written = nullptr;
        std::uint8_t *image =
            nullptr;  // its payload's memory; null: it takes no pixels (no slot, another format)
        bool leaderSeen = false;
        bool trailerSeen = false;
    };
    // What the assembler holds when a batch is planned.
    struct Stream {
        // The newest block, open (before any block confirmed: the one block open, if only one is).
        std::optional<Target> newest;
        // A block confirmed and its blocks get slots of their own: the places past the newest block
        // (`newestId`) are planned too, into `next` when that block is open, else into a free slot.
        bool pastNewest = false;
        std::uint64_t newestId = 0;
        std::optional<Target> next;
    };

    LandingPlan(const protocol::GvspLayout &layout, bool extendedIds);

    // GVSP header bytes of the stream's id mode: what a receiver keeps apart from the landing place.
    std::size_t headerSize() const;
    // The block id after `id`, modulo the id width (standard ids run 1..65535 and wrap to 1).
    std::uint64_t following(std::uint64_t id) const { return extendedIds_ ? id + 1 : id % 0xFFFF + 1; }
    // Where the data of the next `count` datagrams lands, taking them to come in order: the newest
    // block's payload packets after the highest seen, each at its place while it has not arrived (nothing
    // received is overwritten); then, one datagram each for its trailer (unless it came) and the next
    // block's leader (unless that block is open with it), the next block's payload packets at their
    // places in its slot, or in the free slot it will be opened with. No place for a packet that arrived
    // or for a leader or trailer. True when the plan is to go on in a free slot for the next block (then
    // planInFreeSlot with one, if there is one). The plan is landings(), valid until the next plan.
    bool plan(std::size_t count, const Stream &stream);
    // The next block's payload into free slot `slot` whose memory is `image`: the slot is reserved for it.
    void planInFreeSlot(int slot, std::uint8_t *image);
    std::span<const Landing> landings() const { return landings_; }
    // Whether a datagram of `length` bytes whose first headerSize() bytes are `head` and whose others all
    // went into `landing.place` is the planned payload packet.
    bool landedAsPlanned(const Landing &landing, std::span<const std::uint8_t> head,
                         std::size_t length) const;

    // The free slot the last plan put the next block's payload in (-1: none), and that block's id: the
    // block opens with it, and any other keeps off it, so what landed there stays untouched.
    int reservedSlot() const { return reservedSlot_; }
    std::uint64_t reservedFor() const { return reservedFor_; }
    void clearReservation() { reservedSlot_ = -1; }
    // Whether the newest block's trailer came (while open or after its end): no datagram is planned for it.
    void setNewestTrailerSeen(bool seen) { newestTrailerSeen_ = seen; }

private:
    protocol::GvspLayout layout_;
    bool extendedIds_;
    void planBlock(const Target &target);

    std::vector<Landing> landings_;
    std::size_t planned_ = 0;  // datagrams of the plan taken: the next one is landings_[planned_]
    std::uint64_t nextId_ = 0;
    int reservedSlot_ = -1;
    std::uint64_t reservedFor_ = 0;
    bool newestTrailerSeen_ = false;
};

}  // namespace orvyn::camera
