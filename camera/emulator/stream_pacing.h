// How fast the camera's stream may leave: the link its NIC drives (--link-mbps) and the inter-packet
// delay a controller wrote to SCPD0. Pure arithmetic on datagram sizes and times; the sender reads the
// clock and sleeps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvyn::emulator {

struct Pacing {
    std::uint32_t linkMbps = 0;            // 0: no link rate to keep to
    std::uint32_t packetDelayTicks = 0;    // SCPD0: added after every packet
    std::uint64_t tickHz = 1'000'000'000;  // the camera's timestamp clock
    bool on() const { return linkMbps != 0 || packetDelayTicks != 0; }
};

// What an Ethernet wire carries for an IP datagram of `ipBytes`: the frame (header, payload padded to
// the 46-byte minimum, FCS) with its preamble and inter-frame gap.
std::uint64_t ethernetWireBytes(std::size_t ipBytes);

// How long one datagram of `ipBytes` holds the camera's link under `pacing`, in picoseconds: its wire
// time at the link rate plus the packet delay.
std::uint64_t packetPicoseconds(std::size_t ipBytes, const Pacing &pacing);

// The camera's link as a clock: each datagram handed to it leaves once the ones before it have, and
// holds the link for its packetPicoseconds. The sender reads the clock and sleeps, so it wakes late at
// times (a loaded host): the pacer keeps the schedule the sender meant to keep, and time lost to a late
// wake-up is made up by sending at once, at most `maxCatchUp` of link time in one burst. An idle link
// (nothing was due) banks no time.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::microseconds kMaxCatchUp{2000};

    explicit Pacer(Clock::duration maxCatchUp = kMaxCatchUp) : maxCatchUp_(maxCatchUp) {}

    void setPacing(const Pacing &pacing) { pacing_ = pacing; }
    const Pacing &pacing() const { return pacing_; }
    // Takes one datagram handed over at `now`; returns when the link is free for the next one.
    Clock::time_point add(Clock::time_point now, std::size_t ipBytes) { return add(now, ipBytes, now); }
    // The same for a datagram the sender meant to hand over at `due` (at or before `now`): when the link
    // went idle only because the sender was late, the lost time since `due` (up to maxCatchUp) counts as
    // sent, so the datagrams after it leave at once until the schedule is met again.
    Clock::time_point add(Clock::time_point now, std::size_t ipBytes, Clock::time_point due);
    Clock::time_point freeAt() const { return free_; }

private:
    Pacing pacing_;
    Clock::duration maxCatchUp_;
    Clock::time_point free_{};
    std::uint64_t carryPicoseconds_ = 0;  // below a nanosecond, kept for the next datagram
};

}  // namespace orvyn::emulator
