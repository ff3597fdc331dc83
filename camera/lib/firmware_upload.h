// A camera's firmware through the features its description names for it (our emulator's): its version
// and state, and an outdated camera brought up to date while it is opened. A camera without them has no
// firmware upload and is never outdated.
#pragma once

#include <cstdint>

#include "lib/camera_features.h"
#include "lib/discovery.h"
#include "lib/outcome.h"
#include "lib/settings.h"

namespace orvyn::camera {

struct FirmwareStatus {
    bool uploadable = false;    // the description has the firmware image and the command that applies it
    bool outdated = false;      // uploadable, and the camera says it needs an upload
    std::uint32_t version = 0;  // major << 16 | minor (0: the camera does not say)
};

// The firmware's version and state through `features`: Ok, or why they cannot be read.
Outcome readFirmwareStatus(CameraFeatures &features, FirmwareStatus &status);
// How long the reboot after an upload takes, in ms (0 for a camera without firmware upload).
Outcome readUploadDuration(CameraFeatures &features, std::uint32_t &milliseconds);
// The firmware status of a camera that is not open here, through its description (from the cache after
// the first read); a camera whose features cannot be read is logged and counts as current.
FirmwareStatus firmwareStatusOf(const Settings &settings, GvcpClient &client);

// Writes the current firmware image into the camera's firmware region, applies it and waits for the
// camera to come back from its reboot with the current firmware (`status` is updated then). The
// caller holds control; the reboot drops it.
Outcome uploadFirmware(const Settings &settings, const DiscoveredCamera &camera, CameraFeatures &features,
                       FirmwareStatus &status);

}  // namespace orvyn::camera
