// A camera's multicast support, mode and group as the C API's MC_* camera commands see them. Our cameras
// keep them in the features their description names (OrvynMulticastSupport, OrvynMulticastEnabled,
// OrvynMulticastAddress). Any other camera supports multicast as a host setting: its mode and group are
// kept in the host state, and a controller on this host streams to that group (SCDA0); while a camera
// streams to a group, any host reads that group and the mode on from the camera's SCDA0 and SCP0.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/camera_identity.h"
#include "lib/gvcp_client.h"
#include "lib/outcome.h"
#include "lib/settings.h"
#include "net/mac_address.h"

namespace orvyn::camera {

struct MulticastCamera {
    GvcpClient &client;
    CameraIdentity identity;
    net::MacAddress mac{};
    bool controlled = false;  // this program holds the camera's control (it has it open)
};

// MC_GET_MULTICAST_SUPPORT / _ENABLED / _IP; `value` as the C API gives it (an address: first octet on
// top). NotSupported for any other command.
Outcome getMulticast(const Settings &settings, const MulticastCamera &camera, std::uint32_t command,
                     std::uint32_t &value);
// MC_SET_MULTICAST_ENABLED / _IP. A value the camera holds already is not written again (so it needs no
// control); otherwise a camera of ours is written under control (taken for the call when this program
// does not hold it), and the host state is changed for any other camera. NotSupported for any other
// command; InvalidParameter for a group outside 224.0.0.1..239.255.255.255 kept on the host.
Outcome setMulticast(const Settings &settings, const MulticastCamera &camera, std::uint32_t command,
                     std::uint32_t value);

// The group a controller on this host streams a camera kept in the host state to: its record's group
// when its multicast is on, else nullopt (unicast).
Outcome hostMulticastGroup(const Settings &settings, const net::MacAddress &mac,
                           std::optional<std::uint32_t> &group);

}  // namespace orvyn::camera
