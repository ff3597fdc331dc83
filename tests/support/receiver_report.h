// What an orvyn-live-receiver printed, read from its output in one place for the tests and the benches:
// its open, the intact frames it saw, its damaged count, the library's counters at the end and at its
// first "sample" line (with --report-every), and its CPU and wall seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emulator_process.h"

namespace orvyn::testing {

struct ReceiverReport {
    int openStatus = 0;                 // 0, or the status of a failed open
    std::vector<std::uint32_t> frames;  // intact frame numbers in the order seen
    long damaged = -1;
    std::map<std::string, unsigned long long> stats, firstSample;
    double cpu = 0, wall = 0;
    bool ok = false;  // its closing counters came
    std::string stderrText;

    // A counter since the first sample (the whole run without samples).
    unsigned long long sinceFirstSample(const std::string &key) const;
};

// Takes one line of the receiver's output into `report`; false for its last line, "end".
bool takeReceiverLine(const std::string &line, ReceiverReport &report);

// Reads the receiver's lines until "end" (or none for `timeout`), then waits up to `exitWait` for it to
// exit and keeps what it wrote to stderr.
ReceiverReport readReceiverReport(ChildProcess &receiver, std::chrono::milliseconds timeout,
                                  std::chrono::milliseconds exitWait = std::chrono::seconds(30));

}  // namespace orvyn::testing
