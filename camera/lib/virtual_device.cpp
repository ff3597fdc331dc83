// Opening a virtual device.
#include "lib/virtual_device.h"

#include <array>
#include <cstring>
#include <vector>

#include "lib/log.h"
#include "protocol/registers.h"

namespace orvyn::camera {

namespace reg = protocol::reg;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReceiveBufferBytes = 64 << 20;

}  // namespace

Outcome openVirtualDevice(const Settings &settings, const VirtualDeviceConfig &device,
                          std::shared_ptr<OpenCamera> &camera) {
    const std::uint32_t deviceIp = net::ipv4FromBytes(device.deviceIp);
    const std::uint32_t group = net::ipv4FromBytes(device.multicastIp);
    auto mode = modeForErrorHandling(device.errorHandling);
    if (!mode || !net::isMulticast(group) || deviceIp == 0) return Outcome::InvalidParameter;

    const Endpoint endpoint{deviceIp, settings.gvcpPort};
    // The group is joined on the interface through which the camera is reached.
    const auto local = interfaceToward(deviceIp, settings.localInterfaces());
    if (!local) return Outcome::CameraError;
    auto client = GvcpClient::connect(settings, endpoint, local->address);
    if (!client) return Outcome::CameraError;
    const std::array<std::uint32_t, 3> addresses{reg::SCP0, reg::SCPS0, reg::SCDA0};
    std::array<std::uint32_t, 3> v{};
    if (auto r = client->readRegisters(addresses, v); !r)
        return r.kind == GvcpResult::Kind::Timeout ? Outcome::NoCamera : outcomeOf(r);
    const auto port = static_cast<std::uint16_t>(v[0] & 0xFFFF);
    const std::uint32_t packetSize = v[1] & 0xFFFF;
    if (port == 0) {
        logWarn(LogArea::Stream, "virtual device %d: %s has its stream channel closed", device.cameraId,
                formatIpv4(deviceIp).c_str());
        return Outcome::NoStream;
    }

    std::string error;
    auto socket = net::UdpSocket::bind({group, port}, {.reuseAddress = true}, &error);
    if (!socket) {
        logError(LogArea::Stream, "virtual device %d: %s", device.cameraId, error.c_str());
        return Outcome::CameraError;
    }
    if (!socket->joinGroup(group, local->address)) {
        logError(LogArea::Stream, "virtual device %d: cannot join %s on %s", device.cameraId,
                 formatIpv4(group).c_str(), formatIpv4(local->address).c_str());
        return Outcome::CameraError;
    }
    socket->setReceiveBuffer(kReceiveBufferBytes);

    // The frame size comes from the stream itself: wait for a leader from the camera.
    std::vector<std::uint8_t> datagram(0x10000);
    std::optional<protocol::GvspPacket> leader;
    std::size_t leaderSize = 0;
    const auto deadline = Clock::now() + settings.streamWait;
    while (!leader) {
        Endpoint from;
        auto n = socket->receiveFrom(datagram, from, deadline);
        if (!n) break;
        if (from.ip != deviceIp || *n > datagram.size()) continue;
        auto decoded = protocol::decodeGvsp(std::span(datagram).first(*n));
        if (decoded && !decoded->header.isError() && decoded->header.format == protocol::GvspFormat::Leader &&
            decoded->header.packetId == 0) {
            leader = *decoded;
            leaderSize = *n;
        }
    }
    if (!leader) {
        logWarn(LogArea::Stream, "virtual device %d: no stream from %s on %s:%u within %lld ms",
                device.cameraId, formatIpv4(deviceIp).c_str(), formatIpv4(group).c_str(), port,
                static_cast<long long>(settings.streamWait.count()));
        return Outcome::NoStream;
    }
    if (leader->leader.pixelFormat != protocol::kPixelFormatRgb8) return Outcome::NotSupported;

    ReceiverConfig config;
    config.assembler.mode = *mode;
    config.assembler.width = leader->leader.width;
    config.assembler.height = leader->leader.height;
    config.assembler.pixelFormat = leader->leader.pixelFormat;
    config.assembler.packetSize = packetSize;
    config.sourceIp = deviceIp;
    auto receiver = StreamReceiver::start(std::move(*socket), config, std::span(datagram).first(leaderSize));
    if (!receiver) return Outcome::NoStream;  // a leader whose size gives no layout: not a stream of ours

    SensorInfo sensor{};
    sensor.sensorId = SENSOR_ID_PASSIVE_MULTICAST;
    std::strncpy(sensor.sensorName, "Orvyn passive multicast", sizeof sensor.sensorName - 1);
    sensor.maxWidth = leader->leader.width;
    sensor.maxHeight = leader->leader.height;
    sensor.pixelFormat = leader->leader.pixelFormat;
    camera = std::make_shared<OpenCamera>(endpoint, std::move(client), sensor,
                                          static_cast<std::uint32_t>(device.cameraId), std::move(receiver));
    logInfo(LogArea::Stream, "virtual device %d: %s on %s:%u, %ux%u, error handling %d", device.cameraId,
            formatIpv4(deviceIp).c_str(), formatIpv4(group).c_str(), port, sensor.maxWidth, sensor.maxHeight,
            device.errorHandling);
    return Outcome::Ok;
}

}  // namespace orvyn::camera
