// The sleep a stop request ends at once, and the mutex and lock the lock analysis knows.
#include "sys/stoppable_sleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "sys/thread_safety.h"

using namespace std::chrono_literals;
using orvyn::sys::MutexLock;
using orvyn::sys::StoppableSleep;
using Clock = std::chrono::steady_clock;

TEST(StoppableSleep, sleepsItsWholeTimeWithoutAStop) {
    StoppableSleep sleep;
    std::stop_source source;
    const auto start = Clock::now();
    EXPECT_TRUE(sleep.sleepFor(source.get_token(), 30ms));
    EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(StoppableSleep, aStopEndsTheSleepAtOnce) {
    StoppableSleep sleep;
    bool slept = true;
    Clock::duration took{};
    std::jthread sleeper([&](std::stop_token stop) {
        const auto start = Clock::now();
        slept = sleep.sleepFor(stop, 60s);
        took = Clock::now() - start;
    });
    std::this_thread::sleep_for(20ms);
    sleeper.request_stop();
    sleeper.join();
    EXPECT_FALSE(slept);
    EXPECT_LT(took, 10s);
}

TEST(StoppableSleep, aStopBeforeTheSleepEndsItBeforeItBegins) {
    StoppableSleep sleep;
    std::stop_source source;
    source.request_stop();
    const auto start = Clock::now();
    EXPECT_FALSE(sleep.sleepFor(source.get_token(), 60s));
    EXPECT_LT(Clock::now() - start, 10s);
}

// A condition_variable_any waits with the lock: it lets go of the mutex meanwhile, so another thread
// takes it, and holds it again when the wait returns.
TEST(MutexLock, aConditionWaitLetsGoOfTheMutexAndTakesItBack) {
    orvyn::sys::Mutex mutex;
    std::condition_variable_any changed;
    bool ready = false;
    std::jthread setter([&] {
        MutexLock lock(mutex);
        ready = true;
        changed.notify_all();
    });
    MutexLock lock(mutex);
    std::stop_source source;
    EXPECT_TRUE(changed.wait_for(lock, source.get_token(), 10s, [&] { return ready; }));
    lock.unlock();
    setter.join();
    lock.lock();  // the destructor lets go of it once more
    EXPECT_TRUE(ready);
}
