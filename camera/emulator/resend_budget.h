// What the camera may spend on resends: a token bucket filled at a share of its stream's own rate, so
// requests, however many and from whomever, never take the link from the stream itself.
#pragma once

#include <chrono>
#include <cstdint>

namespace orvyn::emulator {

class ResendBudget {
public:
    using Clock = std::chrono::steady_clock;
    // Of the stream's bytes per second: a link losing a fifth of its packets needs about a quarter for
    // its resends (the lost resends asked for again).
    static constexpr double kShare = 0.25;
    static constexpr double kLeastBurstBytes = 64 << 10;  // a slow stream still gets a block's tail back

    // The stream now sends `bytesPerSecond`; the bucket fills at kShare of it and holds one second's fill.
    void setStreamRate(double bytesPerSecond);
    // Spends `bytes` at `now` when the bucket holds them; false, spending nothing, when it does not.
    bool spend(Clock::time_point now, std::uint64_t bytes);

private:
    double fill_ = 0;  // bytes per second
    double capacity_ = 0;
    double tokens_ = 0;
    bool started_ = false;
    Clock::time_point last_{};
};

}  // namespace orvyn::emulator
