// watch: streams and prints the counters once a second until the time is up or a signal comes, then
// the totals. On a terminal the line is rewritten in place; piped, each second is a line of its own.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "commands.h"
#include "stream_counters.h"
#include "tool_failure.h"

namespace orvyn::tools {
namespace {

// Runs the watch loop: it receives frames until the next tick, prints a Sample for the span just
// ended, and finishes with a Sample for the whole run. This flag is the only state shared with the
// signal handler. The handler just sets it, and the loop reads it on each pass and also hands it
// to nextFrame.
std::atomic<bool> stopRequested{false};

void requestStop(int) {
    stopRequested.store(true);
}

// SIGINT and SIGTERM end the watch instead of the process while the guard lives.
class StopSignals {
public:
    StopSignals() {
        // Cleared before the handlers go in: a request left from an earlier watch is dropped,
        // while a signal arriving after installation is kept.
        stopRequested.store(false);
        struct sigaction action {};
        action.sa_handler = requestStop;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &oldInt_);
        sigaction(SIGTERM, &action, &oldTerm_);
    }
    ~StopSignals() {
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGTERM, &oldTerm_, nullptr);
    }

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};

struct Sample {
    double seconds = 0;             // since the stream started
    double fps = 0;                 // frames received per second over the span
    double megabytesPerSecond = 0;  // image bytes received per second over the span (10^6 bytes)
    std::uint64_t frames = 0;       // frames received so far
    StreamStats stats{};            // the library's counters so far
};

nlohmann::json toJson(const Sample &s) {
    nlohmann::json j = {{"seconds", std::round(s.seconds * 1000) / 1000},
                        {"fps", std::round(s.fps * 10) / 10},
                        {"frames", s.frames},
                        {"megabytesPerSecond", std::round(s.megabytesPerSecond * 100) / 100}};
    // The watch's own "frames" counts what was delivered to it.
    forEachStreamCounter(s.stats, [&](const StreamCounter &c, std::uint64_t value) {
        if (c.field != &StreamStats::framesDelivered) j[c.name] = value;
    });
    return j;
}

std::string toText(const Sample &s) {
    std::ostringstream line;
    // setw covers only the next value, while the precision holds until it is changed for the MB/s
    // figure.
    line << std::fixed << std::setprecision(1) << std::setw(6) << s.seconds << " s  " << std::setw(5) << s.fps
         << " fps  frames " << s.stats.framesComplete << " complete " << s.stats.framesIncomplete
         << " incomplete " << s.stats.framesDropped << " dropped  packets " << s.stats.packetsLost << " lost "
         << s.stats.packetsResent << " resent " << s.stats.packetsBad << " bad  " << std::setprecision(2)
         << s.megabytesPerSecond << " MB/s";
    return line.str();
}

}  // namespace

void watchStream(std::ostream &out, const WatchOptions &options) {
    StopSignals signals;
    CameraStream stream(options.source);
    using Clock = CameraStream::Clock;
    const auto start = Clock::now();
    const auto end = options.seconds ? start + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(*options.seconds))
                                     : Clock::time_point::max();
    std::uint64_t frames = 0;
    std::uint64_t spanFrames = 0;
    auto spanStart = start;
    auto report = [&](Clock::time_point now, std::uint64_t count, Clock::time_point from) {
        Sample s;
        s.seconds = std::chrono::duration<double>(now - start).count();
        const double span = std::chrono::duration<double>(now - from).count();
        s.fps = span > 0 ? count / span : 0;
        s.megabytesPerSecond = span > 0 ? count * double(stream.frameBytes()) / 1e6 / span : 0;
        s.frames = frames;
        s.stats = stream.stats();
        return s;
    };

    // A stream that stays quiet this long has the camera asked whether it is still there: a dead camera
    // ends the watch as a failure instead of a run of "0.0 fps" lines.
    constexpr auto kQuiet = std::chrono::seconds(2);
    auto lastFrame = start;
    auto lastProbe = start;
    int silentStatus = STATUS_SUCCESS;
    bool wroteInPlace = false;
    while (!stopRequested.load()) {
        const auto now = Clock::now();
        if (now >= end) break;
        if (now - lastFrame >= kQuiet && now - lastProbe >= kQuiet) {
            lastProbe = now;
            silentStatus = stream.probe();
            if (silentStatus != STATUS_SUCCESS) break;
        }
        const auto tick = std::min(spanStart + std::chrono::seconds(1), end);
        if (now >= tick) {
            const Sample s = report(now, spanFrames, spanStart);
            if (options.json) {
                out << toJson(s).dump() << "\n";
            } else if (options.inPlace) {
                out << "\r" << toText(s) << "\x1b[K";
                wroteInPlace = true;
            } else {
                out << toText(s) << "\n";
            }
            out.flush();
            spanStart = now;
            spanFrames = 0;
            continue;
        }
        if (stream.nextFrame(tick, &stopRequested)) {
            ++frames;
            ++spanFrames;
            lastFrame = Clock::now();
        }
    }

    const Sample total = report(Clock::now(), frames, start);
    if (wroteInPlace) out << "\n";
    if (options.json) {
        nlohmann::json t = toJson(total);
        t["total"] = true;
        out << t.dump() << "\n";
    } else {
        out << "total " << toText(total) << "\n";
    }
    out.flush();
    if (silentStatus != STATUS_SUCCESS) {
        std::ostringstream quiet;
        quiet << std::fixed << std::setprecision(1)
              << std::chrono::duration<double>(Clock::now() - lastFrame).count();
        throw Failure("the camera of " + stream.source().describe() + " stopped answering (no frame for " +
                          quiet.str() + " s, and it does not answer)",
                      silentStatus);
    }
}

}  // namespace orvyn::tools
