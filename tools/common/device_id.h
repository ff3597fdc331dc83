// The device IDs a tool takes: 1 up to the bits a selector holds beside SELECT_BY_DEVICE_ID.
#pragma once

#include <cstdint>
#include <string>

#include "orvyn_api.h"
#include "tool_failure.h"

namespace orvyn::tools {

inline constexpr std::uint32_t kMaxDeviceId = SELECT_BY_DEVICE_ID - 1;

inline constexpr bool isDeviceId(std::uint32_t number) {
    return number >= 1 && number <= kMaxDeviceId;
}

// The selector that opens or queries the camera with `deviceId`; a Failure when it is out of range.
inline std::uint32_t deviceSelector(std::uint32_t deviceId) {
    if (!isDeviceId(deviceId))
        throw Failure("device ID " + std::to_string(deviceId) + " is out of range 1.." +
                      std::to_string(kMaxDeviceId));
    return deviceId | SELECT_BY_DEVICE_ID;
}

}  // namespace orvyn::tools
