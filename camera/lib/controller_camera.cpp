// A controlled camera and its live stream.
#include "lib/controller_camera.h"

#include <array>

#include "lib/log.h"
#include "lib/stream_socket.h"
#include "net/ipv4.h"
#include "protocol/registers.h"

namespace orvyn::camera {

namespace reg = protocol::reg;

namespace {
constexpr int kPortsTried = 64;  // from the stable port up, when it is taken here
constexpr int kQuietFrames = 3;  // frame periods without a datagram after which a live stream is gone
}  // namespace

ControllerCamera::ControllerCamera(DiscoveredCamera camera, const SensorInfo &sensor,
                                   ControlPrivilege control, std::chrono::milliseconds heartbeatPeriod,
                                   std::chrono::milliseconds heartbeatTimeout)
    : OpenCamera(camera.endpoint, std::move(camera.client), sensor, camera.probe.cameraId),
      probe_(camera.probe),
      localIp_(camera.local.address),
      control_(std::move(control)) {
    control_.keep(heartbeatPeriod, heartbeatTimeout, [this] { resumeStream(); });
}

// The stream ends first, so a heartbeat taking control back meanwhile finds nothing to resume; the
// privilege then stops its heartbeat and frees control.
ControllerCamera::~ControllerCamera() {
    MutexLock lock(mutex_);
    endLive();
}

Outcome ControllerCamera::startLive(const Settings &settings) {
    MutexLock lock(mutex_);
    if (live()) return Outcome::Ok;
    if (control_.lost() && !control_.retake()) return Outcome::AccessDenied;

    const std::array<std::uint32_t, 4> addresses{reg::MULTICAST_ENABLED, reg::MULTICAST_IP, reg::SCPS0,
                                                 reg::FRAME_RATE};
    std::array<std::uint32_t, 4> v{};
    if (auto r = client().readRegisters(addresses, v); !r) return outcomeOf(r);
    const bool multicast = v[0] != 0 && net::isMulticast(v[1]);
    const std::uint32_t packetSize = v[2] & 0xFFFF;
    const std::uint32_t frameRate = v[3];

    // Multicast: the group itself (shared with the clients on this host), joined on the interface the
    // camera answered on; unicast: this host's address on that interface.
    const std::uint32_t destination = multicast ? v[1] : localIp_;
    const std::uint16_t wanted = target_.port != 0 ? target_.port : settings.streamPort;
    std::string error, firstError;
    std::optional<net::UdpSocket> socket;
    for (int i = 0; i < kPortsTried && !socket; ++i) {
        const auto port = static_cast<std::uint16_t>(wanted + i);
        if (port == 0) break;  // past 65535
        socket = openStreamSocket({destination, port}, localIp_, endpoint().ip, error);
        if (!socket && firstError.empty()) firstError = error;
    }
    if (!socket) {
        logError(LogArea::Stream, "stream socket: %s", firstError.c_str());
        return Outcome::CameraError;
    }
    const std::uint16_t port = socket->local().port;
    if (port != wanted)
        logInfo(LogArea::Stream, "stream port %u is taken on %s (%s); using %u", wanted,
                formatIpv4(destination).c_str(), firstError.c_str(), port);

    ReceiverConfig config;
    config.assembler.mode = AssemblerMode::Controller;
    config.assembler.width = sensorInfo().maxWidth;
    config.assembler.height = sensorInfo().maxHeight;
    config.assembler.pixelFormat = sensorInfo().pixelFormat;
    config.assembler.packetSize = packetSize;
    config.sourceIp = endpoint().ip;
    config.resendTo = endpoint();
    auto receiver = StreamReceiver::start(std::move(*socket), config);
    if (!receiver) return Outcome::CameraError;

    // The receiver runs before the camera starts, so the first block is caught whole.
    const StreamTarget target{packetSize, destination, port};
    auto r = pointStream(target);
    // Refused: the camera freed control before the heartbeat saw it (the link just came back).
    if (!r && outcomeOf(r) == Outcome::AccessDenied && control_.retake()) r = pointStream(target);
    if (!r && r.kind == GvcpResult::Kind::Refused && r.status != protocol::GvcpStatus::AccessDenied) {
        // The camera will not stream so (packets above its MTU, or a destination off its subnet).
        logError(LogArea::Stream, "live: %s refuses to stream to %s:%u in packets of %u bytes: %s",
                 formatIpv4(endpoint().ip).c_str(), formatIpv4(destination).c_str(), port, packetSize,
                 describe(r.status));
        return Outcome::CameraError;
    }
    if (!r) return outcomeOf(r);
    logInfo(LogArea::Stream, "live: %s streams to %s:%u, packets of %u bytes",
            formatIpv4(endpoint().ip).c_str(), formatIpv4(destination).c_str(), port, packetSize);
    beginStream(std::move(receiver));
    target_ = target;
    // A camera that gives no frame rate keeps every try of its commands.
    if (frameRate != 0) {
        const StreamReceiver *r = this->receiver();
        client().watchStream(StreamWatch{[r] { return r->heardCamera(); },
                                         [r] { return r->lastFromCamera(); },
                                         std::chrono::seconds(kQuietFrames) / frameRate});
    }
    return Outcome::Ok;
}

GvcpResult ControllerCamera::pointStream(const StreamTarget &target) {
    const std::array<protocol::RegisterWrite, 4> writes{{{reg::SCPS0, target.packetSize},
                                                         {reg::SCDA0, target.destination},
                                                         {reg::SCP0, target.port},
                                                         {reg::ACQUISITION_START, 1}}};
    return client().writeRegisters(writes);
}

void ControllerCamera::resumeStream() {
    MutexLock lock(mutex_);
    if (!live()) return;
    // The receiver still listens on the same port, so the stream carries on where it stopped.
    if (auto r = pointStream(target_); !r) {
        logError(LogArea::Stream, "camera %s: the stream could not be started again (status %d)",
                 formatIpv4(endpoint().ip).c_str(), toApiStatus(outcomeOf(r)));
        return;
    }
    logInfo(LogArea::Stream, "live again: %s streams to %s:%u", formatIpv4(endpoint().ip).c_str(),
            formatIpv4(target_.destination).c_str(), target_.port);
}

Outcome ControllerCamera::liveOutcome() {
    return control_.standing() == ControlPrivilege::Standing::TakenByOther ? Outcome::AccessDenied
                                                                           : Outcome::Ok;
}

Outcome ControllerCamera::stopLive() {
    MutexLock lock(mutex_);
    if (!live()) return Outcome::Ok;
    if (control_.lost()) {  // the camera stopped streaming when it dropped control
        endLive();
        return Outcome::AccessDenied;
    }
    const std::array<protocol::RegisterWrite, 2> writes{{{reg::ACQUISITION_STOP, 1}, {reg::SCP0, 0}}};
    auto r = client().writeRegisters(writes);
    endLive();
    return r ? Outcome::Ok : outcomeOf(r);
}

void ControllerCamera::endLive() {
    client().watchStream(std::nullopt);
    endStream();
}

}  // namespace orvyn::camera
