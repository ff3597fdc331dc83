// A virtual device: a real camera's multicast stream received passively. Opening one reads the real
// camera's stream registers at its device IP (reads need no control), joins the multicast group on the
// library's interface at the stream port (shared with SO_REUSEADDR) and takes the frame size from the
// stream's first leader. It never takes control.
#pragma once

#include <memory>

#include "lib/open_camera.h"
#include "lib/outcome.h"
#include "lib/settings.h"
#include "orvyn_api.h"

namespace orvyn::camera {

class PassiveCamera final : public OpenCamera {
public:
    // `client` reads the real camera's registers, `receiver` runs from the open on.
    PassiveCamera(Endpoint device, std::unique_ptr<GvcpClient> client, const SensorInfo &sensor,
                  std::uint32_t cameraId, std::unique_ptr<StreamReceiver> receiver);
    ~PassiveCamera() override;

    bool passive() const override { return true; }
    std::uint32_t deviceId() const override { return 0; }
    Outcome startLive(const Settings &) override { return Outcome::Ok; }
    Outcome stopLive() override { return Outcome::Ok; }
};

// NoCamera when the camera does not answer at deviceIp, NoStream when its stream channel is closed
// or no leader from deviceIp comes within settings.streamWait, NotSupported for a format other than
// RGB8.
Outcome openVirtualDevice(const Settings &settings, const VirtualDeviceConfig &device,
                          std::shared_ptr<OpenCamera> &camera);

}  // namespace orvyn::camera
