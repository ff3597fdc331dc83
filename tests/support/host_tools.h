// The system tools the network tests drive (ip, nft, tc, bridge, vde): finding one and running it to
// its end with what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulator_process.h"

namespace orvyn::testing {

// The path of a tool from PATH or the system folders; empty when there is none.
inline std::string findTool(const std::string &name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    path += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = path.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Runs a tool to its end (20 s at most) with `input` on its stdin; its exit status, or -1, and
// everything it printed.
struct ToolResult {
    int status = -1;
    std::string output;
};

inline ToolResult runTool(const std::vector<std::string> &argv, const std::string &input = {}) {
    ChildProcess tool(argv);
    if (!input.empty()) tool.writeLine(input);
    tool.closeStdin();
    ToolResult r;
    while (auto line = tool.readLine(std::chrono::seconds(20))) r.output += *line + "\n";
    auto status = tool.wait(std::chrono::seconds(20));
    r.output += tool.stderrText();
    if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
    return r;
}

}  // namespace orvyn::testing
