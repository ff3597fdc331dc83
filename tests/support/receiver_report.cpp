// Reads orvyn-live-receiver's lines: "open failed S", "live W H S", "frames N...", "damaged K",
// "sample k=v...", "stats k=v...", "cpu C wall W", "end".
#include "receiver_report.h"

#include <sstream>

namespace orvyn::testing {

namespace {

void takeCounters(std::istringstream &in, std::map<std::string, unsigned long long> &into) {
    for (std::string kv; in >> kv;) {
        const auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        try {
            into[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
        } catch (const std::exception &) {
            // A value that is no count is left out; the caller sees the counter missing.
        }
    }
}

}  // namespace

unsigned long long ReceiverReport::sinceFirstSample(const std::string &key) const {
    const auto now = stats.find(key);
    if (now == stats.end()) return 0;
    const auto first = firstSample.find(key);
    return now->second - (first == firstSample.end() ? 0 : first->second);
}

bool takeReceiverLine(const std::string &line, ReceiverReport &report) {
    if (line == "end") return false;
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "open") {
        std::string failed;
        in >> failed >> report.openStatus;
    } else if (word == "frames") {
        for (std::uint32_t n; in >> n;) report.frames.push_back(n);
    } else if (word == "damaged") {
        in >> report.damaged;
    } else if (word == "sample") {
        if (report.firstSample.empty()) takeCounters(in, report.firstSample);
    } else if (word == "stats") {
        takeCounters(in, report.stats);
        report.ok = true;
    } else if (word == "cpu") {
        std::string wallWord;
        in >> report.cpu >> wallWord >> report.wall;
    }
    return true;
}

ReceiverReport readReceiverReport(ChildProcess &receiver, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds exitWait) {
    ReceiverReport report;
    while (auto line = receiver.readLine(timeout))
        if (!takeReceiverLine(*line, report)) break;
    receiver.wait(exitWait);
    report.stderrText = receiver.stderrText();
    return report;
}

}  // namespace orvyn::testing
