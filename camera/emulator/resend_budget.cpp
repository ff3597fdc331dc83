// The camera's resend budget.
#include "emulator/resend_budget.h"

#include <algorithm>

namespace orvyn::emulator {

// Token bucket that holds resends to a share of the stream rate. spend() refills by elapsed time,
// then takes the whole amount or refuses and takes nothing. Lowering the rate trims saved tokens
// at once; raising it adds none.
void ResendBudget::setStreamRate(double bytesPerSecond) {
    fill_ = std::max(0.0, bytesPerSecond) * kShare;
    capacity_ = std::max(fill_, kLeastBurstBytes);
    tokens_ = std::min(tokens_, capacity_);
}

bool ResendBudget::spend(Clock::time_point now, std::uint64_t bytes) {
    if (!started_) {  // a new stream starts with a full bucket
        started_ = true;
        tokens_ = capacity_;
        last_ = now;
    }
    // A time not later than last_ adds nothing, so no interval is credited twice.
    if (now > last_) {
        tokens_ = std::min(capacity_, tokens_ + fill_ * std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }
    if (tokens_ < static_cast<double>(bytes)) return false;
    tokens_ -= static_cast<double>(bytes);
    return true;
}

}  // namespace orvyn::emulator
