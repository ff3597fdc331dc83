// Stream pacing of the emulated camera.
#include "emulator/stream_pacing.h"

#include <algorithm>

namespace orvyn::emulator {

namespace {

// Turns datagram sizes into link time in picoseconds and adds it to a running time at which the
// link falls free.
constexpr std::uint64_t kEthernetHeader = 14, kFcs = 4, kPreamble = 8, kGap = 12, kMinPayload = 46;

}  // namespace

std::uint64_t ethernetWireBytes(std::size_t ipBytes) {
    return std::max<std::uint64_t>(ipBytes, kMinPayload) + kEthernetHeader + kFcs + kPreamble + kGap;
}

std::uint64_t packetPicoseconds(std::size_t ipBytes, const Pacing &pacing) {
    std::uint64_t ps = 0;
    // bits / (Mbit/s) is microseconds: times 1e6 for picoseconds.
    if (pacing.linkMbps != 0) ps += ethernetWireBytes(ipBytes) * 8 * 1'000'000 / pacing.linkMbps;
    // Ticks times 1e12 passes 64 bits above about 18.4 million ticks, hence the 128-bit product.
    if (pacing.packetDelayTicks != 0 && pacing.tickHz != 0)
        ps += static_cast<std::uint64_t>(static_cast<unsigned __int128>(pacing.packetDelayTicks) *
                                         1'000'000'000'000ULL / pacing.tickHz);
    return ps;
}

Pacer::Clock::time_point Pacer::add(Clock::time_point now, std::size_t ipBytes, Clock::time_point due) {
    // The link's schedule resumes at the time the datagram was due, but never further back than a
    // bounded burst: a sender that was late by more gives up the rest instead of flooding the link.
    const auto from = std::max(std::min(due, now), now - maxCatchUp_);
    if (free_ < from) {
        free_ = from;
        carryPicoseconds_ = 0;
    }
    const std::uint64_t ps = packetPicoseconds(ipBytes, pacing_) + carryPicoseconds_;
    free_ += std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ps / 1000));
    carryPicoseconds_ = ps % 1000;
    return free_;
}

}  // namespace orvyn::emulator
