// Opening follows the windows' sequence (open, sensor information, image memory, colour mode, live);
// a failed step undoes the ones before it.
#include "camera_stream.h"

#include <thread>

#include "tool_failure.h"

// Weak, so the tools still load on an implementation of the camera API without it and say so.
#pragma weak cameraGetFrameInfo

namespace orvyn::tools {

std::string StreamSource::describe() const {
    return road == Road::Controller ? "device ID " + std::to_string(number)
                                    : "virtual device with camera ID " + std::to_string(number);
}

CameraStream::CameraStream(const StreamSource &source) : source_(source) {
    const bool controller = source.road == StreamSource::Road::Controller;
    if (controller ? (source.number == 0 || source.number >= SELECT_BY_DEVICE_ID)
                   : (source.number == 0 || source.number > 254))
        throw Failure("cannot open " + source.describe() + ": the number is out of range");
    if (!&cameraGetFrameInfo)
        throw Failure("this camera library has no cameraGetFrameInfo, which tells one frame from the next");
    std::uint32_t word = controller ? source.number | SELECT_BY_DEVICE_ID : source.number;
    int status = cameraOpen(&word, nullptr);
    // As the master: a camera that needs new firmware gets it on a second open that allows the upload.
    if (controller && status == STATUS_FIRMWARE_UPLOAD_NEEDED) {
        word |= OPEN_ALLOW_FIRMWARE_UPLOAD;
        status = cameraOpen(&word, nullptr);
    }
    check(status, "cannot open " + source.describe());
    handle_ = word;
    try {
        check(cameraReadSensorInfo(handle_, &sensor_), "cannot read the sensor information");
        if (!controller && sensor_.sensorId != SENSOR_ID_PASSIVE_MULTICAST)
            throw Failure("camera ID " + std::to_string(source.number) +
                          " is not a passive multicast device (a real camera has that camera ID)");
        if (sensor_.maxWidth == 0 || sensor_.maxHeight == 0)
            throw Failure("the camera reports a sensor of " + std::to_string(sensor_.maxWidth) + " x " +
                          std::to_string(sensor_.maxHeight) + " pixels");
        check(cameraAllocateBuffer(handle_, static_cast<int>(sensor_.maxWidth),
                                   static_cast<int>(sensor_.maxHeight), 24, &memory_, &memoryId_),
              "cannot allocate image memory");
        check(cameraActivateBuffer(handle_, memory_, memoryId_), "cannot activate image memory");
        check(cameraSetColorMode(handle_, COLOR_MODE_RGB24), "cannot set the colour mode RGB24");
        check(cameraStartLive(handle_, 1), "cannot start live capture");
        live_ = true;
    } catch (...) {
        if (memory_) cameraReleaseBuffer(handle_, memory_, memoryId_);
        cameraClose(handle_);
        throw;
    }
}

CameraStream::~CameraStream() {
    if (live_) cameraStopLive(handle_, 1);
    if (memory_) cameraReleaseBuffer(handle_, memory_, memoryId_);
    cameraClose(handle_);
}

std::optional<CameraStream::Frame> CameraStream::nextFrame(Clock::time_point deadline,
                                                           const std::atomic<bool> *stop) {
    for (;;) {
        char *current = nullptr;
        const int status = cameraCurrentBuffer(handle_, &current);
        // The camera dropped this program (it stalled or lost its link past the camera's heartbeat
        // timeout) and another program took control meanwhile: the stream is that program's now.
        if (status == STATUS_ACCESS_DENIED)
            throw Failure("lost control of " + source_.describe() + ": another program took it", status);
        check(status, "cannot read the current frame");
        if (current) {
            FrameInfo info{};
            check(cameraGetFrameInfo(handle_, &info, sizeof info), "cannot read the frame information");
            if (info.sequence != 0 && info.sequence != lastSequence_) {
                lastSequence_ = info.sequence;
                return Frame{{reinterpret_cast<const std::uint8_t *>(current), frameBytes()}, info};
            }
        }
        if (Clock::now() >= deadline || (stop && stop->load())) return std::nullopt;
        // The library copies only a frame newer than the one in memory, so polling is cheap.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

StreamStats CameraStream::stats() const {
    StreamStats s{};
    check(cameraGetStreamStats(handle_, &s, sizeof s), "cannot read the stream counters");
    return s;
}

}  // namespace orvyn::tools
