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

// The camera's link as a clock: each datagram handed to it at `now` leaves once the ones before it
// have, and holds the link for its packetPicoseconds. An idle link does not bank time for a burst.
class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    void setPacing(const Pacing &pacing) { pacing_ = pacing; }
    const Pacing &pacing() const { return pacing_; }
    // Takes one datagram; returns when the link is free for the next one.
    Clock::time_point add(Clock::time_point now, std::size_t ipBytes);
    Clock::time_point freeAt() const { return free_; }

private:
    Pacing pacing_;
    Clock::time_point free_{};
    std::uint64_t carryPicoseconds_ = 0;  // below a nanosecond, kept for the next datagram
};

}  // namespace orvyn::emulator
