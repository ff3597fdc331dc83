// The virtual device record for a real camera, built from what the camera says as the client builds it,
// and a virtual device that lives as long as its owner.
#pragma once

#include <cstdint>

#include "orvyn_api.h"

namespace orvyn::tools {

// Reads camera `deviceId` and returns its virtual device record under `cameraId` and `errorHandling`.
// The camera must have a persistent IP, support multicast (both bits), have it on and a group address
// of 224..239; otherwise throws Failure saying which. The library checks the rest when the record is
// added (camera ID 1..254 and free, error handling 1..4).
VirtualDeviceConfig virtualDeviceFor(std::uint32_t deviceId, std::int32_t cameraId,
                                     std::int32_t errorHandling);

// Adds a virtual device when constructed and removes it when destroyed; throws Failure when the add
// fails.
class VirtualDeviceLease {
public:
    explicit VirtualDeviceLease(const VirtualDeviceConfig &device);
    ~VirtualDeviceLease();
    VirtualDeviceLease(const VirtualDeviceLease &) = delete;
    VirtualDeviceLease &operator=(const VirtualDeviceLease &) = delete;

private:
    VirtualDeviceConfig device_;
};

}  // namespace orvyn::tools
