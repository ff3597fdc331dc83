// Bringing an outdated camera's firmware up to date while opening it.
#pragma once

#include "lib/discovery.h"
#include "lib/outcome.h"
#include "lib/settings.h"

namespace orvyn::camera {

// Writes the current firmware image into the camera's firmware region, applies it and waits for the
// camera to come back from its reboot with the current firmware (its probe is updated then). The
// caller holds control; the reboot drops it.
Outcome uploadFirmware(const Settings &settings, DiscoveredCamera &camera);

}  // namespace orvyn::camera
