// A real camera this program controls: the heartbeat keeps control from the open on, Start Live
// points the camera's stream channel at this host and Stop Live closes it. Closing stops the stream
// and the heartbeat and frees control.
#pragma once

#include <chrono>
#include <memory>

#include "lib/discovery.h"
#include "lib/heartbeat.h"
#include "lib/open_camera.h"

namespace orvyn::camera {

class ControllerCamera final : public OpenCamera {
public:
    // Takes over a client that holds control of the camera already.
    ControllerCamera(DiscoveredCamera camera, const SensorInfo &sensor,
                     std::chrono::milliseconds heartbeatPeriod);
    ~ControllerCamera() override;

    bool passive() const override { return false; }
    std::uint32_t deviceId() const override { return probe_.deviceId; }
    bool controlLost() const { return heartbeat_->controlLost(); }

    Outcome startLive(const Settings &settings) override;
    Outcome stopLive() override;

private:
    CameraProbe probe_;
    std::unique_ptr<Heartbeat> heartbeat_;
};

}  // namespace orvyn::camera
