// The settings a camera keeps across power cycles, saved as JSON to the --state file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sys/result.h"

namespace orvyn::emulator {

struct PersistentSettings {
    std::uint32_t persistentIp = 0;  // 0 = none
    std::uint32_t persistentSubnet = 0xFF000000;
    std::uint32_t persistentGateway = 0;
    std::uint32_t cameraId = 1;
    bool multicastEnabled = false;
    std::uint32_t multicastIp = 0xEFFF0A01;
    std::uint32_t firmwareVersion = 0;
    std::string userName;

    bool operator==(const PersistentSettings &) const = default;
};

// What the file held: each field is set only when the file had a sound value for it.
struct LoadedSettings {
    std::optional<std::uint32_t> persistentIp, persistentSubnet, persistentGateway, cameraId, multicastIp,
        firmwareVersion;
    std::optional<bool> multicastEnabled;
    std::optional<std::string> userName;
};

struct LoadResult {
    LoadedSettings settings;
    std::string problem;  // empty when the file was read whole; else why it was (partly) ignored
};

// Reads `path` when it is a regular file; anything else in its place (a directory, a FIFO, a device) is
// refused at once without being read, as "cannot read it (...)".
LoadResult loadSettings(const std::string &path);

// Writes `settings` to `path` atomically (sys::replaceFileAtomically), or says what failed.
sys::Status saveSettings(const std::string &path, const PersistentSettings &settings);

struct CameraOptions;

// The settings a camera starts with: defaults, then what the state file holds, then what the command
// line gave explicitly. The subnet defaults to the mask of the interface the camera serves on.
PersistentSettings mergeSettings(const CameraOptions &options, const LoadedSettings &file);

}  // namespace orvyn::emulator
