// Display-mode set-up and closing sequence of the camera a window holds.
#include "camera_state.h"

#include <QString>

namespace orvyn {

int CameraState::initDisplayMode(const std::function<void(const QString &)> &showWarning) {
    if (cameraHandle == 0) return -1;
    if (imageBuffer != nullptr) cameraReleaseBuffer(cameraHandle, imageBuffer, imageBufferId);
    imageBuffer = nullptr;
    const int status = cameraAllocateBuffer(cameraHandle, static_cast<int>(sensorInfo.maxWidth),
                                            static_cast<int>(sensorInfo.maxHeight), bitsPerPixel,
                                            &imageBuffer, &imageBufferId);
    if (status != 0) {
        if (showWarning) showWarning(QStringLiteral("Failed to allocate memory!"));
    } else {
        cameraActivateBuffer(cameraHandle, imageBuffer, imageBufferId);
    }
    // Runs after a failed allocation too: the result reflects the colour mode alone.
    return cameraSetColorMode(cameraHandle, colorMode);
}

void CameraState::closeCamera() {
    if (cameraHandle == 0) return;
    cameraStopLive(cameraHandle, 1);
    if (imageBuffer != nullptr) cameraReleaseBuffer(cameraHandle, imageBuffer, imageBufferId);
    imageBuffer = nullptr;
    cameraClose(cameraHandle);
    cameraHandle = 0;
}

}  // namespace orvyn
