// The state of the one camera a window holds: handle, sensor information and image memory, with the
// display-mode set-up and the closing sequence that both windows share.
#pragma once

#include <cstdint>
#include <functional>

#include <QString>

#include "orvyn_api.h"

namespace orvyn {

// A number past the device IDs 0..32767 that a selector can carry: SELECT_BY_DEVICE_ID (0x8000) is
// OR-ed into it, so 32768 and above would name another camera (33769 | 0x8000 selects 1001). Device ID 0
// still goes to the library, which refuses it.
constexpr bool isBeyondDeviceIds(long long number) {
    return number < 0 || number > 0x7FFF;
}

struct CameraState {
    std::uint32_t cameraHandle = 0;  // 0: no camera open
    SensorInfo sensorInfo{};         // filled each time a camera is opened
    char *imageBuffer = nullptr;     // image memory of the open camera
    int imageBufferId = 0;           // the id the camera library gave that memory
    int colorMode = COLOR_MODE_RGB24;
    int bitsPerPixel = 24;

    // Allocates and activates image memory of the sensor's size and sets the colour mode. Returns -1
    // when no camera is open, else the status of cameraSetColorMode; a failed allocation is reported
    // through `showWarning` and the colour mode is still set.
    int initDisplayMode(const std::function<void(const QString &)> &showWarning);

    // Stops capture, frees the image memory and closes the camera, if one is open. No status is tested.
    void closeCamera();
};

}  // namespace orvyn
