// Finding cameras: a DISCOVERY broadcast on each of the library's interfaces, then a READREG of the
// registers the library reads at once from each camera that answers, and its device and camera ID (its
// own features, or the host state's), so a search by device ID or camera ID stops at the first match.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lib/camera_identity.h"
#include "lib/gvcp_client.h"
#include "lib/settings.h"
#include "protocol/gvcp_discovery.h"

namespace orvyn::camera {

// The registers one READREG reads from a camera that answered discovery.
struct CameraProbe {
    std::uint32_t ccp = 0;
    std::uint32_t persistentIp = 0;
    std::uint32_t persistentSubnet = 0;
};

struct DiscoveredCamera {
    Endpoint endpoint;
    protocol::DiscoveryInfo info;
    CameraProbe probe;
    CameraIdentity identity;
    std::unique_ptr<GvcpClient> client;  // the client that probed it, for what follows
    net::InterfaceAddress local;         // the library's interface it answered on
};

struct CameraQuery {
    enum class By { DeviceId, CameraId } by = By::DeviceId;
    std::uint32_t number = 0;
};

// Where discovery goes out on `local`: 255.255.255.255, which every camera answers (a socket bound to
// the interface's address sends it out of that interface only), and its subnet's broadcast address
// (127.255.255.255 on loopback), which some cameras answer instead, unless the subnet has one address.
std::vector<Endpoint> discoveryTargets(const net::InterfaceAddress &local, std::uint16_t gvcpPort);

// The first camera that matches `query`, or nullopt when none answers within the discovery window.
std::optional<DiscoveredCamera> findCamera(const Settings &settings, const CameraQuery &query);
// Every camera that answers within the discovery window.
std::vector<DiscoveredCamera> discoverAll(const Settings &settings);

// Reads the probe registers of the camera behind `client`.
GvcpResult probeCamera(GvcpClient &client, CameraProbe &probe, Attempts attempts);

}  // namespace orvyn::camera
