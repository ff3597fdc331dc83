// Firmware upload: write, apply, wait for the reboot.
#include "lib/firmware_upload.h"

#include <algorithm>
#include <array>
#include <thread>

#include "lib/log.h"
#include "protocol/gvcp_firmware.h"
#include "protocol/registers.h"

namespace orvyn::camera {

namespace reg = protocol::reg;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::size_t kFirmwareBodyBytes = 16 * 1024;
}

Outcome uploadFirmware(const Settings &settings, DiscoveredCamera &camera) {
    GvcpClient &client = *camera.client;
    const auto image = protocol::buildFirmwareImage(protocol::FIRMWARE_VERSION_CURRENT, kFirmwareBodyBytes);
    logInfo(LogArea::Control, "uploading firmware (%zu bytes) to %s", image.size(),
            formatIpv4(camera.endpoint.ip).c_str());
    if (auto r = client.writeMemory(reg::FIRMWARE_REGION, image); !r) return outcomeOf(r);
    const auto applied = Clock::now();
    auto r = client.writeRegister(reg::FIRMWARE_APPLY, reg::FIRMWARE_APPLY_KEY, client.oneTry());
    if (!r && r.kind == GvcpResult::Kind::Refused) return Outcome::FirmwareUploadFailed;
    // No ack may only mean the camera went into its reboot right after applying: wait for it as well.

    const auto margin = std::max(std::chrono::milliseconds(2000), settings.timeout * 5);
    const auto deadline = applied + std::chrono::milliseconds(camera.probe.uploadMs) + margin;
    const Attempts poll{1, std::min(settings.timeout, std::chrono::milliseconds(100))};
    while (Clock::now() < deadline) {
        const std::array<std::uint32_t, 2> addresses{reg::FIRMWARE_STATE, reg::FIRMWARE_VERSION};
        std::array<std::uint32_t, 2> v{};
        auto started = Clock::now();
        if (client.readRegisters(addresses, v, poll)) {
            if (v[0] != reg::FIRMWARE_STATE_CURRENT) {
                logWarn(LogArea::Control, "camera came back with firmware 0x%08X, still outdated", v[1]);
                return Outcome::FirmwareUploadFailed;
            }
            camera.probe.firmwareState = v[0];
            camera.probe.firmwareVersion = v[1];
            logInfo(LogArea::Control, "camera is back with firmware 0x%08X", v[1]);
            return Outcome::Ok;
        }
        // A refusal or a fast error comes back at once; pace the polling anyway.
        auto spent = Clock::now() - started;
        if (spent < poll.timeout) std::this_thread::sleep_for(poll.timeout - spent);
    }
    return Outcome::FirmwareUploadFailed;
}

}  // namespace orvyn::camera
