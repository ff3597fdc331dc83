// One camera this program has open: its control client, the heartbeat that keeps control, its
// image memory and what was read at open. Closing it stops the heartbeat and frees control.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/discovery.h"
#include "lib/heartbeat.h"
#include "lib/image_memory.h"
#include "orvyn_api.h"

namespace orvyn::camera {

class OpenCamera {
public:
    // Takes over a client that holds control of the camera already.
    OpenCamera(DiscoveredCamera camera, const SensorInfo &sensor, std::chrono::milliseconds heartbeatPeriod);
    ~OpenCamera();
    OpenCamera(const OpenCamera &) = delete;
    OpenCamera &operator=(const OpenCamera &) = delete;

    GvcpClient &client() { return *client_; }
    Endpoint endpoint() const { return endpoint_; }
    std::uint32_t deviceId() const { return probe_.deviceId; }
    std::uint32_t cameraId() const { return probe_.cameraId; }
    std::uint32_t uploadMs() const { return probe_.uploadMs; }
    const SensorInfo &sensorInfo() const { return sensor_; }
    bool controlLost() const { return heartbeat_ && heartbeat_->controlLost(); }

    // Image memory and colour mode; callers hold lock() while they use them.
    std::mutex &lock() { return mutex_; }
    ImageMemory &memory() { return memory_; }
    int colorMode = 0;

private:
    Endpoint endpoint_;
    CameraProbe probe_;
    SensorInfo sensor_;
    std::unique_ptr<GvcpClient> client_;
    std::unique_ptr<Heartbeat> heartbeat_;
    std::mutex mutex_;
    ImageMemory memory_;
};

}  // namespace orvyn::camera
