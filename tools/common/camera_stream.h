// One camera streaming into image memory through the camera API, as the windows run it but without Qt:
// the controller's road (a camera opened by device ID, with the firmware-upload retry) or the client's
// (a virtual device opened by camera ID). Frames are polled; each one is handed out once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "orvyn_api.h"

namespace orvyn::tools {

struct StreamSource {
    enum class Road { Controller, Virtual } road = Road::Controller;
    std::uint32_t number = 0;  // the device ID (controller) or the virtual device's camera ID

    // "device ID 1001" or "virtual device with camera ID 100"
    std::string describe() const;
};

class CameraStream {
public:
    using Clock = std::chrono::steady_clock;

    // Opens the camera, prepares RGB24 image memory of the sensor's size and starts live capture;
    // throws Failure with the library's status.
    explicit CameraStream(const StreamSource &source);
    ~CameraStream();  // stops capture, frees the memory, closes the camera
    CameraStream(const CameraStream &) = delete;
    CameraStream &operator=(const CameraStream &) = delete;

    const StreamSource &source() const { return source_; }
    std::uint32_t width() const { return sensor_.maxWidth; }
    std::uint32_t height() const { return sensor_.maxHeight; }
    std::size_t frameBytes() const { return std::size_t{width()} * height() * 3; }

    struct Frame {
        std::span<const std::uint8_t> pixels;  // valid until the next call of nextFrame
        FrameInfo info;
    };
    // The next frame the library delivered after the one returned before, waiting until `deadline`
    // (or until `*stop` turns true); nothing then. Throws Failure when the library fails.
    std::optional<Frame> nextFrame(Clock::time_point deadline, const std::atomic<bool> *stop = nullptr);

    StreamStats stats() const;

private:
    StreamSource source_;
    std::uint32_t handle_ = 0;
    SensorInfo sensor_{};
    char *memory_ = nullptr;
    int memoryId_ = 0;
    bool live_ = false;
    std::uint64_t lastSequence_ = 0;
};

}  // namespace orvyn::tools
