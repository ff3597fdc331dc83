// An open camera.
#include "lib/open_camera.h"

#include "protocol/registers.h"

namespace orvyn::camera {

OpenCamera::OpenCamera(DiscoveredCamera camera, const SensorInfo &sensor,
                       std::chrono::milliseconds heartbeatPeriod)
    : endpoint_(camera.endpoint),
      probe_(camera.probe),
      sensor_(sensor),
      client_(std::move(camera.client)),
      heartbeat_(std::make_unique<Heartbeat>(*client_, heartbeatPeriod)) {}

OpenCamera::~OpenCamera() {
    heartbeat_.reset();
    // One try: a camera that is gone frees control by itself when the heartbeat stops.
    client_->writeRegister(protocol::reg::CCP, 0, {1, client_->defaultAttempts().timeout});
}

}  // namespace orvyn::camera
