// Firmware status and upload: write, apply, wait for the reboot.
#include "lib/firmware_upload.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "lib/log.h"
#include "protocol/gvcp_firmware.h"
#include "protocol/registers.h"

namespace orvyn::camera {

namespace reg = protocol::reg;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kFirmwareBodyBytes = 16 * 1024;
constexpr const char *kState = "OrvynFirmwareState";
constexpr const char *kVersion = "OrvynFirmwareVersion";
constexpr const char *kUploadMs = "OrvynFirmwareUploadMs";
constexpr const char *kImage = "OrvynFirmwareImage";
constexpr const char *kApply = "OrvynFirmwareApply";

// A feature's value as an unsigned 32-bit number, or 0 where the description lacks it.
Outcome readWord(CameraFeatures &features, const char *name, std::uint32_t &value) {
    // Cleared first, so a missing feature gives Ok with 0 and a failed read leaves no stale number
    // behind.
    value = 0;
    if (!features.nodeMap().has(name)) return Outcome::Ok;
    auto v = features.nodeMap().integer(name);
    if (!v) return features.outcomeOf(v.error());
    // Clamped before the cast, which would otherwise wrap: -1 becomes 0, and 0x100000005 becomes
    // 0xFFFFFFFF rather than 5.
    value = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(*v, 0, std::numeric_limits<std::uint32_t>::max()));
    return Outcome::Ok;
}

// The tries and timeout of the features' register calls while it lives.
class RegisterAttempts {
public:
    RegisterAttempts(CameraFeatures &features, Attempts attempts) : features_(features) {
        features_.setRegisterAttempts(attempts);
    }
    // Goes back to no override, not to the attempts set before. Two of these must therefore not
    // overlap on the same features: the inner one's end would also undo the outer one's setting.
    ~RegisterAttempts() { features_.setRegisterAttempts(std::nullopt); }
    // A copy's destructor would lift the override while the original still relies on it.
    RegisterAttempts(const RegisterAttempts &) = delete;
    RegisterAttempts &operator=(const RegisterAttempts &) = delete;

private:
    CameraFeatures &features_;
};

}  // namespace

Outcome readFirmwareStatus(CameraFeatures &features, FirmwareStatus &status) {
    const genicam::NodeMap &map = features.nodeMap();
    // Filled apart from the caller's `status`, which stays as it was when a read fails halfway.
    FirmwareStatus s;
    s.uploadable = map.has(kState) && map.has(kImage) && map.has(kApply);
    std::uint32_t state = 0;
    if (s.uploadable) {
        if (auto o = readWord(features, kState, state); o != Outcome::Ok) return o;
    }
    // `state` is still 0 when it was not read; testing `uploadable` as well keeps such a camera
    // from ever counting as outdated, whatever the constant's value.
    s.outdated = s.uploadable && state == reg::FIRMWARE_STATE_UPLOAD_NEEDED;
    // Read for a camera without upload too, since a description may name the version alone;
    // without that feature it is 0.
    if (auto o = readWord(features, kVersion, s.version); o != Outcome::Ok) return o;
    status = s;
    return Outcome::Ok;
}

Outcome readUploadDuration(CameraFeatures &features, std::uint32_t &milliseconds) {
    return readWord(features, kUploadMs, milliseconds);
}

FirmwareStatus firmwareStatusOf(const Settings &settings, GvcpClient &client) {
    FirmwareStatus status;
    const std::string where = formatIpv4(client.camera().ip);
    auto features = CameraFeatures::open(client, settings.cacheDir);
    if (!features) {
        logWarn(LogArea::Discovery, "%s: no firmware status: %s", where.c_str(),
                features.error().message.c_str());
        return status;
    }
    if (readFirmwareStatus(*features, status) != Outcome::Ok) {
        logWarn(LogArea::Discovery, "%s: the firmware's version and state cannot be read", where.c_str());
        return {};
    }
    return status;
}

Outcome uploadFirmware(const Settings &settings, const DiscoveredCamera &camera, CameraFeatures &features,
                       FirmwareStatus &status) {
    genicam::NodeMap &map = features.nodeMap();
    const std::string where = formatIpv4(camera.endpoint.ip);
    std::uint32_t uploadMs = 0;
    // Needed for the deadline below, and read now because the camera may not answer once the image
    // is applied.
    if (auto o = readUploadDuration(features, uploadMs); o != Outcome::Ok) return o;
    // The region is written whole: the image, then zeros.
    auto image = protocol::buildFirmwareImage(protocol::FIRMWARE_VERSION_CURRENT, kFirmwareBodyBytes);
    auto region = map.length(kImage);
    if (!region) {
        logError(LogArea::Control, "%s: %s", where.c_str(), region.error().message.c_str());
        return Outcome::FirmwareUploadFailed;
    }
    // Must come before the resize below, which would silently cut a longer image down to the
    // region's length.
    if (*region < image.size()) {
        logError(LogArea::Control, "%s: the firmware region of %zu bytes cannot hold the image of %zu bytes",
                 where.c_str(), *region, image.size());
        return Outcome::FirmwareUploadFailed;
    }
    logInfo(LogArea::Control, "uploading firmware (%zu bytes) to %s", image.size(), where.c_str());
    image.resize(*region, 0);
    if (auto s = map.setBytes(kImage, image); !s) {
        logError(LogArea::Control, "%s: %s", where.c_str(), s.error().message.c_str());
        return features.outcomeOf(s.error());
    }
    // Taken before the command goes out, so the time spent waiting for its ack counts towards the
    // deadline.
    const auto applied = Clock::now();
    {
        // No ack may only mean the camera went into its reboot right after applying: one try, then
        // wait for it as well.
        RegisterAttempts once(features, camera.client->oneTry());
        auto s = map.execute(kApply);
        // Only a register access that timed out counts as unanswered; a refusal or any other error
        // means the image was not applied and ends the upload.
        const bool unanswered = !s && s.error().reason == genicam::Error::Reason::Port &&
                                features.portFailure().kind == GvcpResult::Kind::Timeout;
        if (!s && !unanswered) {
            logError(LogArea::Control, "%s: %s", where.c_str(), s.error().message.c_str());
            return Outcome::FirmwareUploadFailed;
        }
    }

    // Five timeouts, but at least two seconds: a timeout of 200 ms gives 2000 ms, one of 500 ms
    // gives 2500 ms. With an `uploadMs` of 3000 the latter ends the wait 5500 ms after applying.
    const auto margin = std::max(std::chrono::milliseconds(2000), settings.timeout * 5);
    const auto deadline = applied + std::chrono::milliseconds(uploadMs) + margin;
    // One short try a poll, so a camera that is still silent holds up the loop for little time and
    // its return is noticed soon.
    const Attempts poll{1, std::min(settings.timeout, std::chrono::milliseconds(100))};
    RegisterAttempts polling(features, poll);
    map.invalidate();  // the reboot reset the camera
    while (Clock::now() < deadline) {
        FirmwareStatus now;
        auto started = Clock::now();
        // Any failure here is taken as a camera still rebooting, so it is not logged and the loop
        // goes on until the deadline.
        if (readFirmwareStatus(features, now) == Outcome::Ok) {
            if (now.outdated) {
                logWarn(LogArea::Control, "camera came back with firmware 0x%08X, still outdated",
                        now.version);
                return Outcome::FirmwareUploadFailed;
            }
            // The only place the caller's `status` changes; every failing path leaves it alone.
            status = now;
            logInfo(LogArea::Control, "camera is back with firmware 0x%08X", now.version);
            return Outcome::Ok;
        }
        // A refusal or a fast error comes back at once; pace the polling anyway.
        auto spent = Clock::now() - started;
        // With a poll timeout of 100 ms, a refusal after 5 ms sleeps the other 95 ms, while a read
        // that used up its timeout is followed by the next at once.
        if (spent < poll.timeout) std::this_thread::sleep_for(poll.timeout - spent);
    }
    return Outcome::FirmwareUploadFailed;
}

}  // namespace orvyn::camera
