// Clang's thread-safety annotations, and a mutex and lock that carry them, so `-Wthread-safety` (clang)
// checks which lock guards which member. Under other compilers the macros are empty.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ORVYN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ORVYN_THREAD_ATTRIBUTE(x)
#endif

#define ORVYN_CAPABILITY(x) ORVYN_THREAD_ATTRIBUTE(capability(x))
#define ORVYN_SCOPED_CAPABILITY ORVYN_THREAD_ATTRIBUTE(scoped_lockable)
#define ORVYN_GUARDED_BY(x) ORVYN_THREAD_ATTRIBUTE(guarded_by(x))
#define ORVYN_PT_GUARDED_BY(x) ORVYN_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ORVYN_REQUIRES(...) ORVYN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ORVYN_EXCLUDES(...) ORVYN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ORVYN_ACQUIRE(...) ORVYN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ORVYN_RELEASE(...) ORVYN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace orvyn::sys {

// std::mutex as a capability the analysis knows.
class ORVYN_CAPABILITY("mutex") Mutex {
public:
    void lock() ORVYN_ACQUIRE() { mutex_.lock(); }
    void unlock() ORVYN_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope. It is a lock std::condition_variable_any can wait with: the wait lets go
// of the mutex and takes it again before it returns, so a predicate that reads guarded members says so
// with ORVYN_REQUIRES. Code may let go of it in between (unlock, then lock again).
class ORVYN_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) ORVYN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() ORVYN_RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    void lock() ORVYN_ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() ORVYN_RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

private:
    Mutex &mutex_;
    bool held_ = true;
};

}  // namespace orvyn::sys
