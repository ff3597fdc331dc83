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
// periods counts as silent after one unanswered try. When the camera dropped control (it timed the
// heartbeat out: this program stalled, or the link was down) and nobody took it meanwhile, the
// heartbeat takes it back and a live stream is pointed at the same destination and port again and
// restarted, so passive receivers carry on. When another program took it, nothing is written to the
// camera any more (the writes would be refused), the current frame call says so (AccessDenied), and
// only Start Live asks for control again.
#pragma once

#include <chrono>
#include <memory>

#include "lib/camera_features.h"
#include "lib/camera_multicast.h"
#include "lib/control_privilege.h"
#include "lib/discovery.h"
#include "lib/open_camera.h"

namespace orvyn::camera {

class ControllerCamera final : public OpenCamera {
public:
    // Takes over `control`, held on the camera's client, and keeps it with a beat every `heartbeatPeriod`
    // (the camera drops control after `heartbeatTimeout` without one). Acquisition is started and
    // stopped through `features`, which answer through the camera's client.
    ControllerCamera(DiscoveredCamera camera, const SensorInfo &sensor, CameraFeatures features,
                     ControlPrivilege control, std::chrono::milliseconds heartbeatPeriod,
                     std::chrono::milliseconds heartbeatTimeout);
    ~ControllerCamera() override;

    bool passive() const override { return false; }
    std::uint32_t deviceId() const override { return identity_.deviceId; }
    const CameraIdentity &identity() const { return identity_; }
    const net::MacAddress &mac() const { return mac_; }

    Outcome startLive(const Settings &settings) override;
    Outcome stopLive() override;
    void withFeatures(const std::function<void(CameraFeatures &)> &use) override ORVYN_EXCLUDES(mutex_);
    // Reads and writes through the features it holds; after a write while not live, the image size and
    // format it reports are read again.
    Outcome featureQuery(std::uint32_t query, std::string_view request, std::string &answer) override
        ORVYN_EXCLUDES(mutex_);

protected:
    Outcome liveOutcome() ORVYN_REQUIRES(mutex_) override;

private:
    // Where the camera streams: packet size, destination address and port.
    struct StreamTarget {
        std::uint32_t packetSize = 0;
        std::uint32_t destination = 0;
        std::uint16_t port = 0;
    };
    // Points the camera's stream channel at `target` (bootstrap registers) and starts acquisition
    // (through the camera's features).
    GvcpResult pointStream(const StreamTarget &target) ORVYN_REQUIRES(mutex_);
    // The camera's multicast mode and group: through its own features where its description has them,
    // from the host state for a camera the host keeps numbers for (else unicast).
    Outcome multicastGroup(const Settings &settings, std::optional<std::uint32_t> &group)
        ORVYN_REQUIRES(mutex_);
    // On the heartbeat thread, once control was taken back: a live stream starts again.
    void resumeStream() ORVYN_EXCLUDES(mutex_);
    // The stream ends, and the control client stops watching it.
    void endLive() ORVYN_REQUIRES(mutex_);

    CameraIdentity identity_;
    net::MacAddress mac_;
    std::uint32_t localIp_;  // the library's address on the interface the camera answered on
    StreamTarget target_ ORVYN_GUARDED_BY(mutex_);  // of the last Start Live
    CameraFeatures features_ ORVYN_GUARDED_BY(mutex_);
    // Last, so its heartbeat (which may call resumeStream) stops before the members above go.
    ControlPrivilege control_;
};

// The features of the camera behind `client`, through its description (from the cache under the
// settings' folder when it holds it). Ok, or why not (the reason logged).
Outcome openCameraFeatures(const Settings &settings, GvcpClient &client,
                           std::optional<CameraFeatures> &features);

// Opens `found`, whose control `control` holds already: the heartbeat timeout (bootstrap), the image
// size and pixel format through `features` (its description), and the packet size settled. Ok, or why
// not (the reason logged).
Outcome openControllerCamera(const Settings &settings, DiscoveredCamera found, CameraFeatures features,
                             ControlPrivilege control, std::shared_ptr<ControllerCamera> &camera);
// The same with the camera's description read first.
Outcome openControllerCamera(const Settings &settings, DiscoveredCamera found, ControlPrivilege control,
                             std::shared_ptr<ControllerCamera> &camera);

}  // namespace orvyn::camera
