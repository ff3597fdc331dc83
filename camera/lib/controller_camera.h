// A real camera this program controls: the heartbeat keeps control from the open on, Start Live
// points the camera's stream channel at this host and Stop Live closes it. Closing stops the stream
// and the heartbeat and frees control.
//
// Every Start Live asks for the same stream port (ORVYN_STREAM_PORT, or the next free one when that is
// taken here), so the passive receivers of a multicast group, bound to that port already, carry on
// when the controller restarts live capture.
//
// A camera that fell silent gets one short try per command (see GvcpClient), so Stop Live and Close
// free everything within one try; while live, a camera whose stream fell quiet for a few frame
// periods counts as silent after one unanswered try. Once the camera reports that this program lost
// control (it timed the heartbeat out, or restarted), nothing is written to it any more: the writes
// would be refused. Only Start Live takes control again, when the camera is free (its link was down
// past the heartbeat timeout, say, and nobody took it meanwhile), and restarts the heartbeat.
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
    // The camera answered the heartbeat without this program's control.
    bool controlLost() const { return heartbeat_->controlLost(); }

    Outcome startLive(const Settings &settings) override;
    Outcome stopLive() override;

private:
    // With mutex_ held: control taken again and the heartbeat restarted, or false when the camera
    // refuses (another program controls it) or does not answer.
    bool retakeControl();
    // With mutex_ held: the stream ends, and the control client stops watching it.
    void endLive();

    CameraProbe probe_;
    std::uint32_t localIp_;  // the library's address on the interface the camera answered on
    std::unique_ptr<Heartbeat> heartbeat_;
    std::chrono::milliseconds heartbeatPeriod_;
    std::uint16_t streamPort_ = 0;  // the port the last Start Live used
};

}  // namespace orvyn::camera
