// The system tools the network tests drive (ip, nft, tc, bridge, vde): findTool and runTool live with
// the tests' process helpers; this adds running a tool with a script on its stdin.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "emulator_process.h"

namespace orvyn::testing {

// Runs a tool to its end (20 s at most) with `input` on its stdin; its exit status, or -1, and
// everything it printed.
inline ToolResult runTool(const std::vector<std::string> &argv, const std::string &input) {
    ChildProcess tool(argv);
    if (!input.empty()) tool.writeLine(input);
    tool.closeStdin();
    ToolResult r;
    while (auto line = tool.readLine(std::chrono::seconds(20))) r.out += *line + "\n";
    auto status = tool.wait(std::chrono::seconds(20));
    if (!status) tool.stop(SIGKILL);
    r.err = tool.stderrText();
    r.output = r.out + r.err;
    if (status && WIFEXITED(*status)) r.status = WEXITSTATUS(*status);
    return r;
}

}  // namespace orvyn::testing
