// The device ID and camera ID of a camera that answered discovery: a camera of ours says them through
// the features its description names (OrvynDeviceId, OrvynCameraId); any other camera has them from the
// host state, by its MAC address, given from 1 up the first time it is seen.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "lib/gvcp_client.h"
#include "lib/host_state.h"
#include "lib/settings.h"
#include "protocol/gvcp_discovery.h"

namespace orvyn::camera {

struct CameraIdentity {
    enum class Source {
        None,       // not known: the camera did not answer, or the host state cannot be used
        Camera,     // its own features
        HostState,  // the host state's record of its MAC
    };
    Source source = Source::None;
    std::uint32_t deviceId = 0;
    std::uint32_t cameraId = 0;
};

// The device ID feature of our cameras; its description is what tells a camera of ours from any other.
inline constexpr const char *kDeviceIdFeature = "OrvynDeviceId";
inline constexpr const char *kCameraIdFeature = "OrvynCameraId";

// Identifies the cameras of one discovery. The host state is read once; a camera it names is known
// without a word to the camera. Any other camera's description is read (from the description cache
// when it holds it) and its node map kept for the process, so later discoveries parse nothing again.
class CameraIdentifier {
public:
    explicit CameraIdentifier(const Settings &settings);

    CameraIdentity identify(GvcpClient &client, const protocol::DiscoveryInfo &info);

private:
    const Settings &settings_;
    HostState state_;
    std::optional<std::vector<HostCamera>> known_;  // the host state, once read
    bool stateBroken_ = false;                      // it could not be read: nothing is given out
    NumbersInUse oursSeen_;                         // numbers cameras of ours answered with
};

// The identity of the camera behind `client` found by other means than discovery (a virtual device's
// camera): its MAC address read from the bootstrap registers, then identified as discovery would. How
// the read went on GVCP.
GvcpResult identifyCamera(const Settings &settings, GvcpClient &client, net::MacAddress &mac,
                          CameraIdentity &identity);

}  // namespace orvyn::camera
