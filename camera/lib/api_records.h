// The C API's records filled from what the library learnt of a camera: DeviceInfo from discovery, the
// probe and the firmware's status, SensorInfo of a real camera or a virtual device.
#pragma once

#include <cstdint>

#include "lib/discovery.h"
#include "lib/firmware_upload.h"
#include "orvyn_api.h"

namespace orvyn::camera {

DeviceInfo deviceInfoOf(const DiscoveredCamera &camera, const FirmwareStatus &firmware);

// A real camera's sensor, from its registers.
SensorInfo cameraSensorInfo(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat);
// A virtual device's sensor, from its stream's first leader.
SensorInfo passiveSensorInfo(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat);

}  // namespace orvyn::camera
