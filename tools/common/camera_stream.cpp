// Opening follows the windows' sequence (open, sensor information, image memory, colour mode, live);
// a failed step undoes the ones before it.
#include "camera_stream.h"

#include <thread>

#include "device_id.h"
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
    if (controller ? !isDeviceId(source.number) : (source.number == 0 || source.number > 254))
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
        activate(addMemory());
        check(cameraSetColorMode(handle_, COLOR_MODE_RGB24), "cannot set the colour mode RGB24");
        check(cameraStartLive(handle_, 1), "cannot start live capture");
        live_ = true;
    } catch (...) {
        for (const Memory &m : memories_) cameraReleaseBuffer(handle_, m.data, m.id);
        cameraClose(handle_);
        throw;
    }
}

CameraStream::~CameraStream() {
    if (live_) cameraStopLive(handle_, 1);
    for (const Memory &m : memories_) cameraReleaseBuffer(handle_, m.data, m.id);
    cameraClose(handle_);
}

CameraStream::Memory CameraStream::addMemory() {
    Memory m;
    check(cameraAllocateBuffer(handle_, static_cast<int>(sensor_.maxWidth),
                               static_cast<int>(sensor_.maxHeight), 24, &m.data, &m.id),
          "cannot allocate image memory");
    memories_.push_back(m);
    return m;
}

void CameraStream::setColorMode(int mode, std::uint32_t bytesPerPixel) {
    if (mode == colorMode_) return;
    check(cameraSetColorMode(handle_, mode), "cannot set the colour mode " + std::to_string(mode));
    colorMode_ = mode;
    bytesPerPixel_ = bytesPerPixel;
}

void CameraStream::activate(const Memory &memory) {
    if (memory.data == active_.data && memory.id == active_.id) return;
    check(cameraActivateBuffer(handle_, memory.data, memory.id), "cannot activate image memory");
    active_ = memory;
}

int CameraStream::probe() const {
    const std::uint32_t selector = source_.road == StreamSource::Road::Controller
                                       ? source_.number | SELECT_BY_DEVICE_ID
                                       : source_.number;
    int support = 0;
    return cameraMulticastControl(selector, MC_GET_MULTICAST_SUPPORT, &support, sizeof support);
}

std::optional<CameraStream::Frame> CameraStream::nextFrame(Clock::time_point deadline,
                                                           const std::atomic<bool> *stop) {
    for (;;) {
        // A library that announces its newest frame is asked to copy only a new one: fresh memory
        // would otherwise get the frame handed out already once more. While no new frame comes the
        // current frame is asked for all the same (once the stream is quiet), since that call also says
        // when the stream stopped being this program's; the memory then holds that frame once more.
        FrameInfo newest{};
        check(cameraGetFrameInfo(handle_, &newest, sizeof newest), "cannot read the frame information");
        const bool quiet = Clock::now() - lastFrameAt_ > std::chrono::milliseconds(100);
        if (newest.newestSequence == 0 || newest.newestSequence != lastSequence_ || quiet) {
            char *current = nullptr;
            const int status = cameraCurrentBuffer(handle_, &current);
            // The camera dropped this program (it stalled or lost its link past the camera's heartbeat
            // timeout) and another program took control meanwhile: the stream is that program's now.
            if (status == STATUS_ACCESS_DENIED)
                throw Failure("lost control of " + source_.describe() + ": another program took it", status);
            if (status == STATUS_INVALID_PARAMETER)
                throw Failure("the frames of " + source_.describe() + " no longer fit the image memory of " +
                                  std::to_string(width()) + " x " + std::to_string(height()) +
                                  " pixels made at the open (its stream changed its image size); start again",
                              status);
            check(status, "cannot read the current frame");
            FrameInfo info{};
            if (current)
                check(cameraGetFrameInfo(handle_, &info, sizeof info), "cannot read the frame information");
            if (info.sequence != 0 && info.sequence != lastSequence_) {
                lastSequence_ = info.sequence;
                lastFrameAt_ = Clock::now();
                const std::size_t bytes = colorMode_ == COLOR_MODE_RGB24
                                              ? frameBytes()
                                              : std::size_t{info.width} * info.height * bytesPerPixel_;
                return Frame{{reinterpret_cast<const std::uint8_t *>(current), bytes}, info};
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
