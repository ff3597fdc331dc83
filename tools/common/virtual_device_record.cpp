// The checks of the client's device read, in its order, each failure a message of its own.
#include "virtual_device_record.h"

#include <algorithm>
#include <string>

#include "address_text.h"
#include "device_id.h"
#include "tool_failure.h"

namespace orvyn::tools {

// Builds the record of a virtual device from four queries to a real camera, and keeps such a
// record registered for as long as a lease object lives. virtualDeviceFor stops with a Failure at
// the first query or check that fails, so a returned record has passed them all. That record then
// goes to a VirtualDeviceLease.
VirtualDeviceConfig virtualDeviceFor(std::uint32_t deviceId, std::int32_t cameraId,
                                     std::int32_t errorHandling) {
    const std::string camera = "device ID " + std::to_string(deviceId);
    const std::uint32_t selector = deviceSelector(deviceId);
    DeviceInfo info{};
    check(cameraDeviceQuery(selector, DEVICE_QUERY_GET_INFO, &info, sizeof info),
          "cannot read the device information of " + camera);
    const std::uint8_t none[4] = {0, 0, 0, 0};
    if (std::equal(info.persistentIp, info.persistentIp + 4, none))
        throw Failure("the camera with " + camera + " has no persistent IP address; multicast needs one");
    int support = 0;
    check(cameraMulticastControl(selector, MC_GET_MULTICAST_SUPPORT, &support, sizeof support),
          "cannot read the multicast support of " + camera);
    // Compared with the whole mask below, since a non-zero test would accept a camera with just
    // one bit.
    const int both = MULTICAST_SUPPORT_SEND | MULTICAST_SUPPORT_CONFIG;
    if ((support & both) != both) throw Failure("the camera with " + camera + " does not support multicast");
    int enabled = 0;
    check(cameraMulticastControl(selector, MC_GET_MULTICAST_ENABLED, &enabled, sizeof enabled),
          "cannot read the multicast mode of " + camera);
    if (enabled == 0) throw Failure("multicast of the camera with " + camera + " is off");
    std::uint8_t group[4] = {};
    check(cameraMulticastControl(selector, MC_GET_MULTICAST_IP, group, sizeof group),
          "cannot read the multicast address of " + camera);
    if (!net::isMulticastGroup(net::ipv4FromBytes(std::span<const std::uint8_t, 4>(group))))
        throw Failure("the camera with " + camera + " has no valid multicast address (" + ipv4Text(group) +
                      "); it has to lie in 224.0.0.1 to 239.255.255.255");

    // Zeroed first, so a field not set below reaches the library as 0.
    VirtualDeviceConfig device{};
    std::copy(info.persistentIp, info.persistentIp + 4, device.deviceIp);
    std::copy(group, group + 4, device.multicastIp);
    device.cameraId = cameraId;
    device.errorHandling = errorHandling;
    return device;
}

VirtualDeviceLease::VirtualDeviceLease(const VirtualDeviceConfig &device) : device_(device) {
    // When the add fails, check() throws out of the constructor and the destructor never runs, so
    // nothing is removed that was not added.
    check(cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &device_, sizeof device_),
          "cannot add the virtual device with camera ID " + std::to_string(device.cameraId));
}

VirtualDeviceLease::~VirtualDeviceLease() {
    // The status is ignored because destructors are noexcept by default: a throw from check() here
    // would terminate the process.
    cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &device_, sizeof device_);
}

}  // namespace orvyn::tools
