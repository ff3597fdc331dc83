// Opening a virtual device and following its stream.
#include "lib/virtual_device.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "image/pixel_conversion.h"
#include "lib/api_records.h"
#include "lib/log.h"
#include "lib/passive_registry.h"
#include "lib/stream_receiver.h"
#include "lib/stream_socket.h"
#include "net/ipv4.h"
#include "protocol/registers.h"

namespace orvyn::camera {

namespace reg = protocol::reg;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kFollowTick = 50ms;  // how often the follower looks at the stream
constexpr auto kMinQuiet = 200ms;   // a stream is quiet after this long at least ...
constexpr int kQuietFrames = 3;     // ... and after this many frame periods
constexpr auto kReadEvery = 500ms;  // at most one register read per this while quiet

// The camera's stream channel (bootstrap registers): port (0: closed), packet size, destination; and the
// stream's format as the camera's features state it (a leader naming another is not the camera's).
struct StreamRegisters {
    std::uint16_t port = 0;
    std::uint32_t packetSize = 0;
    std::uint32_t destination = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelFormat = 0;
};

// Ok, or Timeout when the camera does not answer, or another outcome with the reason logged.
Outcome readStreamRegisters(GvcpClient &client, CameraFeatures &features, Attempts attempts,
                            StreamRegisters &out) {
    const std::array<std::uint32_t, 3> addresses{reg::SCP0, reg::SCPS0, reg::SCDA0};
    std::array<std::uint32_t, 3> v{};
    if (auto r = client.readRegisters(addresses, v, attempts); !r) return outcomeOf(r);
    // Another program controls the camera and may change its image at any time: nothing is kept.
    features.nodeMap().invalidate();
    auto image = features.sensor();
    if (!image) {
        const Outcome o = features.outcomeOf(image.error());
        if (o != Outcome::Timeout)
            logWarn(LogArea::Stream, "%s: the image's size and format cannot be read: %s",
                    formatIpv4(client.camera().ip).c_str(), image.error().message.c_str());
        return o;
    }
    out = {static_cast<std::uint16_t>(v[0] & 0xFFFF),
           v[1] & 0xFFFF,
           v[2],
           image->width,
           image->height,
           image->pixelFormat};
    return Outcome::Ok;
}

// Why a camera's stream does not reach `group`, or empty when it does.
std::string whyNotTo(const StreamRegisters &s, std::uint32_t group) {
    if (s.port == 0) return "not streaming";
    if (!net::isMulticast(s.destination)) return "streaming unicast to " + formatIpv4(s.destination);
    if (s.destination != group) return "streaming to group " + formatIpv4(s.destination);
    return {};
}

// Why packets of `packetSize` bytes (SCPS0, IP and UDP headers included) cannot come whole over the
// interface the stream is received on, or empty when they can.
std::string whyNotWhole(std::uint32_t packetSize, const PassiveStream &stream) {
    if (stream.interfaceMtu <= 0 || packetSize <= static_cast<std::uint32_t>(stream.interfaceMtu)) return {};
    return "the stream's packets of " + std::to_string(packetSize) + " bytes (SCPS0) exceed the MTU " +
           std::to_string(stream.interfaceMtu) + " of " + stream.interfaceName;
}

}  // namespace

PassiveCamera::PassiveCamera(const Settings &settings, Endpoint device, std::unique_ptr<GvcpClient> client,
                             CameraFeatures features, const SensorInfo &sensor, std::uint32_t cameraId,
                             const PassiveStream &stream, std::unique_ptr<StreamReceiver> receiver)
    : OpenCamera(device, std::move(client), sensor, cameraId),
      settings_(settings),
      stream_(stream),
      features_(std::move(features)) {
    {
        sys::MutexLock lock(mutex_);
        beginStream(std::move(receiver));
    }
    follower_ = std::jthread([this](std::stop_token stop) { follow(stop); });
}

PassiveCamera::~PassiveCamera() {
    // The follower may be moving the stream: it is done before the stream ends.
    follower_.request_stop();
    follower_.join();
    sys::MutexLock lock(mutex_);
    endStream();
}

void PassiveCamera::follow(const std::stop_token &stop) {
    Clock::time_point lastRead{};
    Clock::time_point lastEnded = Clock::now();  // the open saw the stream's leader
    std::uint64_t ended = 0;
    Clock::duration framePeriod{};
    bool periodStarted = false;
    while (followSleep_.sleepFor(stop, kFollowTick)) {
        const auto now = Clock::now();
        std::uint64_t endedNow = ended;
        {
            sys::MutexLock cameraLock(mutex_);
            if (const StreamReceiver *r = receiver()) {
                const StreamStats s = r->stats();
                endedNow = s.framesComplete + s.framesIncomplete;
            }
        }
        // The stream is followed by the blocks that end, not by the packets that come: packets of
        // another size or image size keep coming and are all bad, and no block of them ends.
        if (endedNow > ended) {  // the frame period, from how often blocks end
            if (periodStarted) {
                const auto sample = (now - lastEnded) / static_cast<long>(endedNow - ended);
                framePeriod = framePeriod == Clock::duration{} ? sample : (3 * framePeriod + sample) / 4;
            }
            periodStarted = true;
            lastEnded = now;
        } else if (endedNow < ended) {  // a new receiver counts afresh
            lastEnded = now;
        }
        ended = endedNow;
        const auto quietAfter = std::max<Clock::duration>(kMinQuiet, kQuietFrames * framePeriod);
        if (now - lastEnded < quietAfter) {
            noted_.clear();  // the stream flows: the next quiet spell is told afresh
        } else if (now - lastRead >= kReadEvery) {
            lastRead = now;
            checkStream();
        }
    }
}

void PassiveCamera::withFeatures(const std::function<void(CameraFeatures &)> &use) {
    sys::MutexLock lock(featuresMutex_);
    // Another program controls the camera: what it may have changed is read afresh.
    features_.nodeMap().invalidate();
    use(features_);
}

void PassiveCamera::note(const std::string &state) {
    if (state == noted_) return;
    noted_ = state;
    if (!state.empty()) logInfo(LogArea::Stream, "virtual device %u: %s", cameraId(), state.c_str());
}

void PassiveCamera::checkStream() {
    StreamRegisters s;
    {
        sys::MutexLock lock(featuresMutex_);
        // Gone: try again later.
        if (readStreamRegisters(client(), features_, {1, settings_.timeout}, s) != Outcome::Ok) return;
    }
    if (const std::string why = whyNotTo(s, stream_.group); !why.empty()) {
        // Not streaming: the controller may only be restarting live capture. Another destination:
        // keep the virtual device's definition and wait.
        note(formatIpv4(endpoint().ip) + " is " + why +
             (s.port == 0 ? "" : "; keeping group " + formatIpv4(stream_.group) + " (no frames)"));
        return;
    }
    const AssemblerConfig &now = stream_.receiver.assembler;
    const bool resized = s.width != now.width || s.height != now.height || s.pixelFormat != now.pixelFormat;
    if (s.port == stream_.port && s.packetSize == now.packetSize && !resized) {
        // The same stream, and still no block ends: say why when the packets cannot come whole.
        note(whyNotWhole(s.packetSize, stream_));
        return;
    }
    if (image::frameBytes(s.pixelFormat, s.width, s.height) == 0) {
        char format[16];
        std::snprintf(format, sizeof format, "0x%08X", s.pixelFormat);
        note(formatIpv4(endpoint().ip) + " streams pixel format " + format +
             ", which this library does not convert (no frames)");
        return;
    }

    PassiveStream moved = stream_;
    moved.port = s.port;
    moved.receiver.assembler.packetSize = s.packetSize;
    moved.receiver.assembler.width = s.width;
    moved.receiver.assembler.height = s.height;
    moved.receiver.assembler.pixelFormat = s.pixelFormat;
    auto socket = openStreamSocket({moved.group, moved.port}, moved.interfaceIp, endpoint().ip);
    if (!socket) {
        note("cannot follow the stream to " + formatIpv4(moved.group) + ":" + std::to_string(moved.port) +
             ": " + socket.error().text);
        return;
    }
    auto receiver = StreamReceiver::start(std::move(*socket), moved.receiver);
    if (!receiver) {
        note("packets of " + std::to_string(s.packetSize) + " bytes give a " + std::to_string(s.width) + "x" +
             std::to_string(s.height) + " stream no layout");
        return;
    }
    logInfo(LogArea::Stream, "virtual device %u: the stream moved to %s:%u, packets of %u bytes, %ux%u",
            cameraId(), formatIpv4(moved.group).c_str(), moved.port, s.packetSize, s.width, s.height);
    note(whyNotWhole(s.packetSize, moved));
    sys::MutexLock lock(mutex_);
    endStream();
    beginStream(std::move(receiver));
    // A program that reads the sensor information again learns the new image size; its image memory
    // of the old size never receives a frame larger than it.
    if (resized) setSensorInfo(passiveSensorInfo(s.width, s.height, s.pixelFormat));
    stream_ = moved;
}

Outcome openVirtualDevice(const Settings &settings, const VirtualDeviceConfig &device,
                          std::shared_ptr<OpenCamera> &camera) {
    const std::uint32_t deviceIp = net::ipv4FromBytes(device.deviceIp);
    const std::uint32_t group = net::ipv4FromBytes(device.multicastIp);
    auto mode = modeForErrorHandling(device.errorHandling);
    if (!mode || !net::isMulticastGroup(group) || !isCameraAddress(deviceIp))
        return Outcome::InvalidParameter;

    const Endpoint endpoint{deviceIp, settings.gvcpPort};
    // The group is joined on the interface through which the camera is reached.
    const auto local = interfaceToward(deviceIp, settings.localInterfaces());
    if (!local) return Outcome::CameraError;
    auto client = GvcpClient::connect(settings, endpoint, local->address);
    if (!client) return Outcome::CameraError;
    GvcpResult failure;
    auto features = CameraFeatures::open(*client, settings.cacheDir, &failure);
    if (!features) {
        if (failure.kind == GvcpResult::Kind::Timeout) return Outcome::NoCamera;
        logWarn(LogArea::Stream, "virtual device %d: %s: %s", device.cameraId, formatIpv4(deviceIp).c_str(),
                features.error().message.c_str());
        return failure ? Outcome::CameraError : outcomeOf(failure);
    }
    StreamRegisters registers;
    if (auto o = readStreamRegisters(*client, *features, client->defaultAttempts(), registers);
        o != Outcome::Ok)
        return o == Outcome::Timeout ? Outcome::NoCamera : o;
    if (image::frameBytes(registers.pixelFormat, registers.width, registers.height) == 0) {
        logWarn(LogArea::Stream,
                "virtual device %d: pixel format 0x%08X is one this library does not convert",
                device.cameraId, registers.pixelFormat);
        return Outcome::NotSupported;
    }
    // Only a camera that streams to the group is waited for.
    if (const std::string why = whyNotTo(registers, group); !why.empty()) {
        logWarn(LogArea::Stream, "virtual device %d: %s is %s, not to group %s", device.cameraId,
                formatIpv4(deviceIp).c_str(), why.c_str(), formatIpv4(group).c_str());
        return registers.port == 0 ? Outcome::NoStream : Outcome::StreamElsewhere;
    }
    const std::uint16_t port = registers.port;

    PassiveStream stream;
    stream.group = group;
    stream.port = port;
    stream.interfaceIp = local->address;
    stream.interfaceName = local->name;
    stream.interfaceMtu = local->mtu;
    // Packets larger than the link carries never come whole: nothing of the stream could be shown.
    if (const std::string why = whyNotWhole(registers.packetSize, stream); !why.empty()) {
        logWarn(LogArea::Stream, "virtual device %d: %s toward %s; no frame can come whole", device.cameraId,
                why.c_str(), formatIpv4(deviceIp).c_str());
        return Outcome::NoStream;
    }

    auto socket = openStreamSocket({group, port}, local->address, deviceIp);
    if (!socket) {
        logError(LogArea::Stream, "virtual device %d: %s", device.cameraId, socket.error().text.c_str());
        return Outcome::CameraError;
    }

    stream.receiver.assembler.mode = *mode;
    stream.receiver.assembler.width = registers.width;
    stream.receiver.assembler.height = registers.height;
    stream.receiver.assembler.pixelFormat = registers.pixelFormat;
    stream.receiver.assembler.packetSize = registers.packetSize;
    stream.receiver.assembler.restartAfterQuiet = kMinQuiet;
    stream.receiver.sourceIp = deviceIp;
    stream.receiver.fromLeader = true;
    stream.receiver.receivePath = settings.receivePath;
    auto receiver = StreamReceiver::start(std::move(*socket), stream.receiver);
    if (!receiver) {
        logWarn(LogArea::Stream, "virtual device %d: packets of %u bytes give a %ux%u stream no layout",
                device.cameraId, registers.packetSize, registers.width, registers.height);
        return Outcome::NoStream;
    }
    // The stream is there once a leader of the camera's format comes from the camera's address; up to
    // a frame of the stream may pass before it.
    if (!receiver->waitForLeader(Clock::now() + settings.streamWait)) {
        logWarn(LogArea::Stream, "virtual device %d: no stream from %s on %s:%u within %lld ms",
                device.cameraId, formatIpv4(deviceIp).c_str(), formatIpv4(group).c_str(), port,
                static_cast<long long>(settings.streamWait.count()));
        return Outcome::NoStream;
    }

    const SensorInfo sensor = passiveSensorInfo(registers.width, registers.height, registers.pixelFormat);
    camera = std::make_shared<PassiveCamera>(settings, endpoint, std::move(client), std::move(*features),
                                             sensor, static_cast<std::uint32_t>(device.cameraId), stream,
                                             std::move(receiver));
    logInfo(LogArea::Stream, "virtual device %d: %s on %s:%u, %ux%u, error handling %d", device.cameraId,
            formatIpv4(deviceIp).c_str(), formatIpv4(group).c_str(), port, sensor.maxWidth, sensor.maxHeight,
            device.errorHandling);
    return Outcome::Ok;
}

}  // namespace orvyn::camera
