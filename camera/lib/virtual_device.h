// Opening a virtual device: the real camera's stream registers are read at its device IP (reads need
// no control), the multicast group is joined on the library's interface at the stream port (shared
// with SO_REUSEADDR), and the stream's first leader names the frame size.
#pragma once

#include <memory>

#include "lib/open_camera.h"
#include "lib/outcome.h"
#include "lib/settings.h"
#include "orvyn_api.h"

namespace orvyn::camera {

// NoCamera when the camera does not answer at deviceIp, NoStream when its stream channel is closed
// or no leader from deviceIp comes within settings.streamWait, NotSupported for a format other than
// RGB8.
Outcome openVirtualDevice(const Settings &settings, const VirtualDeviceConfig &device,
                          std::shared_ptr<OpenCamera> &camera);

}  // namespace orvyn::camera
