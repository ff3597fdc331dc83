// DeviceInfo and SensorInfo records.
#include "lib/api_records.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "net/ipv4.h"
#include "protocol/registers.h"

namespace orvyn::camera {

namespace reg = protocol::reg;

namespace {

// Fills fixed-layout API records by value from data handed in; nothing here talks to a camera.
// Each record starts zeroed, so a field not set below reads as zero, and text goes through
// copyString, which cuts it to the field. The two public sensor functions differ only in the id
// and name they pass to sensorInfo.
constexpr std::uint16_t kSensorIdRgbArea = 0x0001;

// Copies `text` into a fixed field, cut to fit and always terminated.
template <std::size_t N>
void copyString(char (&field)[N], const std::string &text) {
    // One byte is kept for the terminator: in a 16-byte field, a 20-byte text keeps its first 15
    // bytes.
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

SensorInfo sensorInfo(std::uint16_t id, const char *name, std::uint32_t width, std::uint32_t height,
                      std::uint32_t pixelFormat) {
    SensorInfo s{};
    s.sensorId = id;
    copyString(s.sensorName, name);
    s.maxWidth = width;
    s.maxHeight = height;
    s.pixelFormat = pixelFormat;
    return s;
}

}  // namespace

DeviceInfo deviceInfoOf(const DiscoveredCamera &camera, const FirmwareStatus &firmware) {
    const auto &i = camera.info;
    const auto &p = camera.probe;
    DeviceInfo d{};
    d.deviceId = camera.identity.deviceId;
    d.cameraId = camera.identity.cameraId;
    net::ipv4ToBytes(i.currentIp, d.currentIp);
    std::copy(i.mac.begin(), i.mac.end(), d.mac);
    d.firmwareVersion = firmware.version;
    // Either privilege bit, control or exclusive, marks the camera as controlled; the two flags
    // are independent and may both be set.
    d.flags = (firmware.outdated ? DEVICE_FLAG_FIRMWARE_OUTDATED : 0) |
              ((p.ccp & (reg::CCP_CONTROL | reg::CCP_EXCLUSIVE)) != 0 ? DEVICE_FLAG_CONTROLLED : 0);
    d.gvcpPort = camera.endpoint.port;
    net::ipv4ToBytes(i.subnetMask, d.subnetMask);
    // The persistent address counts only while the device's current IP configuration has this bit;
    // otherwise both persistent fields become zeros, whatever the probe holds.
    const bool persistent = (i.ipConfigCurrent & reg::IP_CONFIG_PERSISTENT) != 0;
    net::ipv4ToBytes(persistent ? p.persistentIp : 0, d.persistentIp);
    net::ipv4ToBytes(persistent ? p.persistentSubnet : 0, d.persistentSubnet);
    copyString(d.serialNumber, i.serialNumber);
    copyString(d.modelName, i.modelName);
    copyString(d.manufacturerName, i.manufacturerName);
    copyString(d.deviceVersion, i.deviceVersion);
    copyString(d.userName, i.userName);
    return d;
}

SensorInfo cameraSensorInfo(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat) {
    return sensorInfo(kSensorIdRgbArea, "Orvyn RGB area sensor", width, height, pixelFormat);
}

SensorInfo passiveSensorInfo(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat) {
    return sensorInfo(SENSOR_ID_PASSIVE_MULTICAST, "Orvyn passive multicast", width, height, pixelFormat);
}

}  // namespace orvyn::camera
