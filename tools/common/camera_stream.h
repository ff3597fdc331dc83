// One camera streaming into image memory through the camera API, as the windows run it but without Qt:
// the controller's road (a camera opened by device ID, with the firmware-upload retry) or the client's
// (a virtual device opened by camera ID). Frames are polled; each one is handed out once, into the
// image memory activated at the time (a caller may add memories and move between them).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
    // The camera's own pixel format (a PFNC code) at the open; frames come converted into RGB8 whatever
    // it is, unless setColorMode asks for another mode.
    std::uint32_t pixelFormat() const { return sensor_.pixelFormat; }
    std::size_t frameBytes() const { return std::size_t{width()} * height() * 3; }

    // Frames from the next one on come in `mode` (COLOR_MODE_*), `bytesPerPixel` bytes a pixel in memory;
    // the memory (RGB24 of the open's size) holds any unpacked mode. Throws Failure when the library
    // refuses the mode.
    void setColorMode(int mode, std::uint32_t bytesPerPixel);
    int colorMode() const { return colorMode_; }

    struct Frame {
        std::span<const std::uint8_t> pixels;  // valid until the next call of nextFrame
        FrameInfo info;
    };
    // The next frame the library delivered after the one returned before, copied into the active
    // memory, waiting until `deadline` (or until `*stop` turns true); nothing then. Throws Failure
    // when the library fails.
    // A frame larger than the memory (a virtual device whose stream changed its size) fails with a
    // message that says so; one the mode cannot give (its format changed) with STATUS_NOT_SUPPORTED.
    std::optional<Frame> nextFrame(Clock::time_point deadline, const std::atomic<bool> *stop = nullptr);

    // Image memory of the frame's size: the one made at the open, and those added; all freed with the
    // stream. The next frame goes into the activated one; moving to another copies nothing until a
    // newer frame comes.
    struct Memory {
        char *data = nullptr;
        int id = 0;
    };
    Memory addMemory();
    void activate(const Memory &memory);
    const Memory &activeMemory() const { return active_; }

    StreamStats stats() const;

    // Reads a register of the camera (through the open camera's own connection): STATUS_SUCCESS while
    // it answers, the library's status (STATUS_TIMEOUT for one gone quiet) otherwise.
    int probe() const;

private:
    StreamSource source_;
    std::uint32_t handle_ = 0;
    SensorInfo sensor_{};
    std::vector<Memory> memories_;
    Memory active_;
    bool live_ = false;
    int colorMode_ = COLOR_MODE_RGB24;
    std::uint32_t bytesPerPixel_ = 3;
    std::uint64_t lastSequence_ = 0;
    Clock::time_point lastFrameAt_ = Clock::now();  // when nextFrame last returned a frame
};

}  // namespace orvyn::tools
