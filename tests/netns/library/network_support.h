// Helpers of the network tests: a simulated network made for the test (skipped without root, failed
// when root cannot make it), an orvyn-camera on one of its hosts, and the library's settings there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/settings.h"
#include "simulated_network.h"

namespace orvyn::testing {

inline constexpr std::uint16_t kGvcpPort = 3956;  // each host is a machine of its own

// An orvyn-camera serving host `h`'s address on the GVCP port; ready when constructed.
class CameraOnHost {
public:
    CameraOnHost(const SimulatedNetwork &net, int h, std::vector<std::string> extra = {})
        : ip_(net.address(h)) {
        std::vector<std::string> argv{ORVYN_CAMERA_EXE, "--ip", ip_, "--gvcp-port",
                                      std::to_string(kGvcpPort)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        process_.emplace(net.onHost(h, argv));
        auto line = process_->readLine(std::chrono::seconds(20));
        if (!line || line->rfind("ready", 0) != 0)
            throw std::runtime_error("orvyn-camera did not get ready: " + process_->stderrText());
    }
    const std::string &ip() const { return ip_; }
    ChildProcess &process() { return *process_; }

    // Waits up to `timeout` for `text` on the camera's stderr.
    bool saysOnStderr(const std::string &text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (process_->stderrText().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    std::string ip_;
    std::optional<ChildProcess> process_;
};

// Aravis's fake camera serving host `h`'s address; nothing is said when it is ready, so callers wait
// for it to answer.
class FakeCameraOnHost {
public:
    FakeCameraOnHost(const SimulatedNetwork &net, int h) {
        static constexpr const char *kFakeCamera = "arv-fake-gv-camera-0.8";
        const std::string tool = findTool(kFakeCamera);
        if (tool.empty()) throw std::runtime_error(std::string(kFakeCamera) + " is missing (aravis-tools)");
        process_.emplace(net.onHost(h, {tool, "-i", net.address(h)}));
    }

private:
    std::optional<ChildProcess> process_;
};

// The library's settings on a host: ORVYN_INTERFACE=`interfaces`, the standard GVCP port.
inline camera::Settings settingsOn(const std::string &interfaces) {
    camera::Settings s;
    std::string problem;
    auto selection = camera::parseInterfaceSelection(interfaces, problem);
    EXPECT_TRUE(selection) << problem;
    if (selection) s.interfaces = *selection;
    s.gvcpPort = kGvcpPort;
    return s;
}

inline std::uint32_t ipValue(const std::string &ip) {
    return net::parseIpv4(ip).value_or(0);
}

}  // namespace orvyn::testing
