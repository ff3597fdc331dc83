// Helpers of the resilience tests: what this process holds (descriptors, threads, resident memory), a
// bound on how long a library call may take (timed() is in live_support.h), and a network namespace of the
// test's own in which nftables drops a share of a camera's stream packets.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_process.h"
#include "host_tools.h"
#include "live_support.h"
#include "simulated_network.h"

namespace orvyn::testing {

// Open descriptors, threads and resident memory of this process, from /proc/self.
struct ProcessResources {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    std::size_t residentBytes = 0;
};

inline ProcessResources processResources() {
    namespace fs = std::filesystem;
    ProcessResources r;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/fd")) ++r.descriptors;
    --r.descriptors;  // the one the listing itself holds
    for ([[maybe_unused]] const auto &e : fs::directory_iterator("/proc/self/task")) ++r.threads;
    std::size_t size = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%zu %zu", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    r.residentBytes = resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return r;
}

// The resources once threads that were just joined have left the task list: the kernel clears a
// thread's id (what a join waits for) a moment before the thread disappears from /proc/self/task.
inline ProcessResources settledResources(const ProcessResources &expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    ProcessResources now = processResources();
    while (now.threads > expected.threads && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = processResources();
    }
    return now;
}

// AddressSanitizer keeps freed memory in quarantine, so resident memory tells nothing of growth there;
// its leak checker watches memory in that build instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentMemoryTellsGrowth = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentMemoryTellsGrowth = false;
#else
inline constexpr bool kResidentMemoryTellsGrowth = true;
#endif
#else
inline constexpr bool kResidentMemoryTellsGrowth = true;
#endif

// Descriptors and threads at `end` are those of `start`, and resident memory stays within `slack` of
// it where that can be measured.
inline void expectResourcesLevel(const ProcessResources &start, const ProcessResources &end,
                                 std::size_t slack) {
    EXPECT_EQ(end.descriptors, start.descriptors) << "open file descriptors";
    EXPECT_EQ(end.threads, start.threads) << "threads";
    if (!kResidentMemoryTellsGrowth) return;
    EXPECT_LE(end.residentBytes, start.residentBytes + slack)
        << "resident memory grew from " << start.residentBytes << " to " << end.residentBytes;
}

// How long one control call may take at most: the library's tries of its control timeout (3 x 200 ms
// by default), with room for a loaded machine.
inline constexpr std::chrono::milliseconds kControlCallBound{3 * 200 + 2000};

// A network namespace this test makes for itself (orvyn-res-<pid>, only loopback, up). While it lives,
// the calling thread is inside it, so every socket the test and the library open and every process
// the test starts is too. Going, it returns the thread to where it was and deletes the namespace.
class LossyNamespace {
public:
    // The namespace, or nothing with `why` set when this machine cannot make one (no root, no ip or
    // nft, no permission).
    static std::optional<LossyNamespace> enter(std::string &why) {
        if (::geteuid() != 0) {
            why = "needs root: it makes a network namespace with nftables rules of its own";
            return std::nullopt;
        }
        LossyNamespace ns;
        ns.ip_ = findTool("ip");
        ns.nft_ = findTool("nft");
        if (ns.ip_.empty() || ns.nft_.empty()) {
            why = "needs ip (iproute2) and nft (nftables, in scripts/install-deps.sh)";
            return std::nullopt;
        }
        ns.name_ = "orvyn-res-" + std::to_string(::getpid());
        auto made = runTool({ns.ip_, "netns", "add", ns.name_});
        if (made.status != 0) {
            why = "cannot make a network namespace: " + made.output;
            return std::nullopt;
        }
        ns.made_ = true;
        if (auto up = runTool({ns.ip_, "-n", ns.name_, "link", "set", "lo", "up"}); up.status != 0) {
            why = "cannot bring up lo in " + ns.name_ + ": " + up.output;
            return std::nullopt;
        }
        ns.home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + ns.name_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = ns.home_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) ::close(target);
        if (!entered) {
            why = "cannot enter " + ns.name_ + ": " + std::strerror(errno);
            return std::nullopt;
        }
        ns.inside_ = true;
        return ns;
    }

    LossyNamespace(LossyNamespace &&o) noexcept
        : ip_(std::move(o.ip_)),
          nft_(std::move(o.nft_)),
          name_(std::move(o.name_)),
          home_(std::exchange(o.home_, -1)),
          made_(std::exchange(o.made_, false)),
          inside_(std::exchange(o.inside_, false)) {}
    LossyNamespace(const LossyNamespace &) = delete;
    LossyNamespace &operator=(const LossyNamespace &) = delete;
    LossyNamespace &operator=(LossyNamespace &&) = delete;
    ~LossyNamespace() {
        if (inside_) ::setns(home_, CLONE_NEWNET);
        if (home_ >= 0) ::close(home_);
        if (made_) runTool({ip_, "netns", "del", name_});
    }

    const std::string &name() const { return name_; }

    // Drops `percent` % of the stream packets `cameraIp` sends (see streamLossScript) as loopback
    // sends them, so the sender never learns of a drop: dropped on the output hook, sendmmsg would
    // report the refused datagram and the camera's socket layer send it again; dropped in prerouting,
    // a receiver reading a packet ring would still see it. A multicast datagram goes out once for all
    // its receivers, so they all miss the same packets.
    bool dropStream(const std::string &cameraIp, std::uint16_t gvcpPort, int percent, std::string &error) {
        auto r = runTool({nft_, "-f", "-"}, streamLossScript(cameraIp, gvcpPort, percent, "lo"));
        error = r.output;
        return r.status == 0;
    }

    // The stream packets the camera sent and those dropped, from the rules' counters.
    using Counted = StreamLossCount;
    std::optional<Counted> counted() const {
        std::vector<std::string> argv{nft_};
        const auto listing = streamLossListing("lo");
        argv.insert(argv.end(), listing.begin(), listing.end());
        auto r = runTool(argv);
        if (r.status != 0) return std::nullopt;
        return streamLossCount(r.output);
    }

private:
    LossyNamespace() = default;

    std::string ip_, nft_, name_;
    int home_ = -1;
    bool made_ = false;
    bool inside_ = false;
};

}  // namespace orvyn::testing
