// One camera this program has open: a real camera it controls (control client, heartbeat, image
// memory, its stream when live) or a virtual device that receives a real camera's multicast stream
// passively. Closing it stops the stream and, for a real camera, the heartbeat, and frees control.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/discovery.h"
#include "lib/heartbeat.h"
#include "lib/image_memory.h"
#include "lib/outcome.h"
#include "lib/stream_receiver.h"
#include "orvyn_api.h"

namespace orvyn::camera {

class OpenCamera {
public:
    // A real camera; takes over a client that holds control of it already.
    OpenCamera(DiscoveredCamera camera, const SensorInfo &sensor, std::chrono::milliseconds heartbeatPeriod);
    // A virtual device: `client` reads the real camera's registers, `receiver` runs from the open on.
    OpenCamera(Endpoint device, std::unique_ptr<GvcpClient> client, const SensorInfo &sensor,
               std::uint32_t cameraId, std::unique_ptr<StreamReceiver> receiver);
    ~OpenCamera();
    OpenCamera(const OpenCamera &) = delete;
    OpenCamera &operator=(const OpenCamera &) = delete;

    GvcpClient &client() { return *client_; }
    Endpoint endpoint() const { return endpoint_; }
    bool passive() const { return passive_; }
    std::uint32_t deviceId() const { return probe_.deviceId; }
    std::uint32_t cameraId() const { return probe_.cameraId; }
    std::uint32_t uploadMs() const { return probe_.uploadMs; }
    const SensorInfo &sensorInfo() const { return sensor_; }
    bool controlLost() const { return heartbeat_ && heartbeat_->controlLost(); }

    // Image memory and colour mode; callers hold lock() while they use them.
    std::mutex &lock() { return mutex_; }
    ImageMemory &memory() { return memory_; }
    int colorMode = 0;

    // Stream operations; each takes lock() itself. A real camera streams from startLive to stopLive,
    // a virtual device from its open to its close (start and stop only succeed).
    Outcome startLive();
    Outcome stopLive();
    // Copies the newest finished frame into the activated memory and returns it (null before the
    // first frame or when not live).
    Outcome currentBuffer(char *&memory);
    // Counters of every stream this camera ran, the running one included.
    StreamStats streamStats();
    bool streamed();

private:
    // Takes control again when the camera freed it while it heard nothing from this program (its
    // link was down past the heartbeat timeout) and nobody else took it since; restarts the heartbeat.
    bool retakeControl();

    Endpoint endpoint_;
    std::uint32_t localIp_ = 0;  // the library's address on the interface the camera answered on
    CameraProbe probe_;
    SensorInfo sensor_;
    std::unique_ptr<GvcpClient> client_;
    std::unique_ptr<Heartbeat> heartbeat_;
    std::chrono::milliseconds heartbeatPeriod_{0};
    bool passive_ = false;
    std::mutex mutex_;
    ImageMemory memory_;

    std::unique_ptr<StreamReceiver> receiver_;
    StreamStats pastStats_{};  // of streams that ended
    bool streamed_ = false;
    int copiedInto_ = 0;  // memory id the newest copy went into, and that frame's sequence
    std::uint64_t copiedSequence_ = 0;
};

}  // namespace orvyn::camera
