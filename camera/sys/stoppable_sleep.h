// The sleep of a thread that is stopped through its std::stop_token: a stop request ends it at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace orvyn::sys {

// Made by the thread's owner, so the thread itself allocates nothing to sleep (a thread that allocates
// gets an allocator arena of its own, and a program that starts such threads many times collects them).
class StoppableSleep {
public:
    // Sleeps for `duration`, or until a stop is requested; false on stop.
    template <class Rep, class Period>
    bool sleepFor(const std::stop_token &stop, std::chrono::duration<Rep, Period> duration) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, stop, duration, [] { return false; });
        return !stop.stop_requested();
    }

private:
    std::mutex mutex_;  // guards nothing: only the stop token wakes the sleeper
    std::condition_variable_any wake_;
};

}  // namespace orvyn::sys
