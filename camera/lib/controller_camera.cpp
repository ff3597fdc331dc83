// A controlled camera and its live stream.
#include "lib/controller_camera.h"

#include <algorithm>
#include <array>

#include "image/pixel_conversion.h"
#include "lib/api_records.h"
#include "lib/feature_answers.h"
#include "lib/packet_size_probe.h"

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

ControllerCamera::ControllerCamera(DiscoveredCamera camera, const SensorInfo &sensor, CameraFeatures features,
                                   ControlPrivilege control, std::chrono::milliseconds heartbeatPeriod,
                                   std::chrono::milliseconds heartbeatTimeout)
    : OpenCamera(camera.endpoint, std::move(camera.client), sensor, camera.identity.cameraId),
      identity_(camera.identity),
      mac_(camera.info.mac),
      localIp_(camera.local.address),
      features_(std::move(features)),
      control_(std::move(control)) {
    control_.keep(heartbeatPeriod, heartbeatTimeout, [this] { resumeStream(); });
}

// The stream ends first, so a heartbeat taking control back meanwhile finds nothing to resume; the
// privilege then stops its heartbeat and frees control.
ControllerCamera::~ControllerCamera() {
    sys::MutexLock lock(mutex_);
    endLive();
}

Outcome ControllerCamera::startLive(const Settings &settings) {
    sys::MutexLock lock(mutex_);
    if (live()) return Outcome::Ok;
    if (control_.lost() && !control_.retake()) return Outcome::AccessDenied;

    // Registers change behind the node map (the multicast calls write them directly, other programs
    // may too): values cached before this start are forgotten.
    features_.nodeMap().invalidate();
    std::uint32_t scps0 = 0;
    if (auto r = client().readRegister(reg::SCPS0, scps0); !r) return outcomeOf(r);
    const std::uint32_t packetSize = scps0 & reg::SCPS_SIZE_MASK;
    std::optional<std::uint32_t> group;
    if (auto o = multicastGroup(settings, group); o != Outcome::Ok) return o;
    const bool multicast = group.has_value();
    const std::uint32_t frameRate = features_.frameRate();  // for how soon a quiet stream means silence

    // Multicast: the group itself (shared with the clients on this host), joined on the interface the
    // camera answered on; unicast: this host's address on that interface.
    const std::uint32_t destination = multicast ? *group : localIp_;
    const std::uint16_t wanted = target_.port != 0 ? target_.port : settings.streamPort;
    std::string firstError;
    std::optional<net::UdpSocket> socket;
    for (int i = 0; i < kPortsTried && !socket; ++i) {
        const auto port = static_cast<std::uint16_t>(wanted + i);
        if (port == 0) break;  // past 65535
        auto opened = openStreamSocket({destination, port}, localIp_, endpoint().ip);
        if (opened)
            socket = std::move(*opened);
        else if (firstError.empty())
            firstError = opened.error().text;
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
    config.receivePath = settings.receivePath;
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

Outcome ControllerCamera::multicastGroup(const Settings &settings, std::optional<std::uint32_t> &group) {
    group.reset();
    if (identity_.source == CameraIdentity::Source::HostState)
        return hostMulticastGroup(settings, mac_, group);
    genicam::NodeMap &map = features_.nodeMap();
    for (const char *name : {"OrvynMulticastEnabled", "OrvynMulticastAddress"}) {
        auto a = map.access(name);
        if (!a || !genicam::readable(*a)) return Outcome::Ok;  // no multicast features: unicast
    }
    auto enabled = map.integer("OrvynMulticastEnabled");
    if (!enabled) return features_.outcomeOf(enabled.error());
    auto address = map.integer("OrvynMulticastAddress");
    if (!address) return features_.outcomeOf(address.error());
    const auto ip = static_cast<std::uint32_t>(*address);
    if (*enabled != 0 && net::isMulticast(ip)) group = ip;
    return Outcome::Ok;
}

GvcpResult ControllerCamera::pointStream(const StreamTarget &target) {
    const std::array<protocol::RegisterWrite, 3> writes{
        {{reg::SCPS0, target.packetSize}, {reg::SCDA0, target.destination}, {reg::SCP0, target.port}}};
    if (auto r = client().writeRegisters(writes); !r) return r;
    auto started = features_.startAcquisition();
    if (started) return {};
    if (auto failure = features_.portFailure(); !failure) return failure;
    // The camera answered, but its description does not let acquisition start: told here, and
    // answered as an answer the library cannot use.
    logError(LogArea::Stream, "camera %s: acquisition cannot be started: %s",
             formatIpv4(endpoint().ip).c_str(), started.error().message.c_str());
    return {GvcpResult::Kind::BadAck};
}

void ControllerCamera::resumeStream() {
    sys::MutexLock lock(mutex_);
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
    sys::MutexLock lock(mutex_);
    if (!live()) return Outcome::Ok;
    if (control_.lost()) {  // the camera stopped streaming when it dropped control
        endLive();
        return Outcome::AccessDenied;
    }
    // The stream channel is closed too, unless the camera did not answer the stop (then a close must
    // not wait out another try); the first failure is answered.
    auto stopped = features_.stopAcquisition();
    const Outcome acquisition = stopped ? Outcome::Ok : features_.outcomeOf(stopped.error());
    if (!stopped)
        logError(LogArea::Stream, "camera %s: acquisition stop: %s", formatIpv4(endpoint().ip).c_str(),
                 stopped.error().message.c_str());
    GvcpResult r;
    if (acquisition != Outcome::Timeout) r = client().writeRegister(reg::SCP0, 0);
    endLive();
    if (acquisition != Outcome::Ok) return acquisition;
    return r ? Outcome::Ok : outcomeOf(r);
}

void ControllerCamera::withFeatures(const std::function<void(CameraFeatures &)> &use) {
    sys::MutexLock lock(mutex_);
    use(features_);
}

Outcome ControllerCamera::featureQuery(std::uint32_t query, std::string_view request, std::string &answer) {
    sys::MutexLock lock(mutex_);
    if (control_.lost() && query == FEATURE_QUERY_SET && !control_.retake()) return Outcome::AccessDenied;
    bool wrote = false;
    const Outcome o = answerFeatureQuery(
        features_.nodeMap(), query, request, [] { return Outcome::Ok; }, answer, &wrote);
    if (wrote && !live()) {
        if (auto image = features_.sensor())
            setSensorInfo(cameraSensorInfo(image->width, image->height, image->pixelFormat));
    }
    return o;
}

void ControllerCamera::endLive() {
    client().watchStream(std::nullopt);
    endStream();
}

Outcome openCameraFeatures(const Settings &settings, GvcpClient &client,
                           std::optional<CameraFeatures> &features) {
    GvcpResult failure;
    auto opened = CameraFeatures::open(client, settings.cacheDir, &failure);
    if (!opened) {
        logError(LogArea::Control, "%s: %s", formatIpv4(client.camera().ip).c_str(),
                 opened.error().message.c_str());
        return failure ? Outcome::CameraError : outcomeOf(failure);
    }
    features.emplace(std::move(*opened));
    return Outcome::Ok;
}

Outcome openControllerCamera(const Settings &settings, DiscoveredCamera found, ControlPrivilege control,
                             std::shared_ptr<ControllerCamera> &camera) {
    std::optional<CameraFeatures> features;
    if (auto o = openCameraFeatures(settings, *found.client, features); o != Outcome::Ok) return o;
    return openControllerCamera(settings, std::move(found), std::move(*features), std::move(control), camera);
}

Outcome openControllerCamera(const Settings &settings, DiscoveredCamera found, CameraFeatures features,
                             ControlPrivilege control, std::shared_ptr<ControllerCamera> &camera) {
    GvcpClient &client = *found.client;
    std::uint32_t heartbeatMs = 0;
    if (auto r = client.readRegister(reg::HEARTBEAT_TIMEOUT, heartbeatMs); !r) return outcomeOf(r);
    const std::string where = formatIpv4(found.endpoint.ip);
    auto image = features.sensor();
    if (!image) {
        logError(LogArea::Control, "%s: the image's size and format cannot be read: %s", where.c_str(),
                 image.error().message.c_str());
        return features.outcomeOf(image.error());
    }
    if (image::frameBytes(image->pixelFormat, image->width, image->height) == 0) {
        logWarn(LogArea::Control, "%s: pixel format 0x%08X of %u x %u is one this library does not convert",
                where.c_str(), image->pixelFormat, image->width, image->height);
        return Outcome::NotSupported;
    }
    if (auto o = settlePacketSize(client, found.local, settings); o != Outcome::Ok) return o;
    const SensorInfo sensor = cameraSensorInfo(image->width, image->height, image->pixelFormat);
    // Beat at a third of the camera's timeout, as GigE Vision applications usually do.
    auto period = std::clamp(std::chrono::milliseconds(heartbeatMs / 3), std::chrono::milliseconds(50),
                             std::chrono::milliseconds(1000));

    camera =
        std::make_shared<ControllerCamera>(std::move(found), sensor, std::move(features), std::move(control),
                                           period, std::chrono::milliseconds(heartbeatMs));
    return Outcome::Ok;
}

}  // namespace orvyn::camera
