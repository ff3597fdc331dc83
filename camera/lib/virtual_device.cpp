// Opening a virtual device and following its stream.
#include "lib/virtual_device.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>
#include <vector>

#include "lib/api_records.h"
#include "lib/log.h"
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

// The camera's stream channel: port (0: closed), packet size, destination, and the stream's format as
// the camera states it (a leader naming another is not the camera's).
struct StreamRegisters {
    std::uint16_t port = 0;
    std::uint32_t packetSize = 0;
    std::uint32_t destination = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelFormat = 0;
};

GvcpResult readStreamRegisters(GvcpClient &client, Attempts attempts, StreamRegisters &out) {
    const std::array<std::uint32_t, 6> addresses{reg::SCP0,         reg::SCPS0,         reg::SCDA0,
                                                 reg::SENSOR_WIDTH, reg::SENSOR_HEIGHT, reg::PIXEL_FORMAT};
    std::array<std::uint32_t, 6> v{};
    auto r = client.readRegisters(addresses, v, attempts);
    if (r) out = {static_cast<std::uint16_t>(v[0] & 0xFFFF), v[1] & 0xFFFF, v[2], v[3], v[4], v[5]};
    return r;
}

// Why a camera's stream does not reach `group`, or empty when it does.
std::string whyNotTo(const StreamRegisters &s, std::uint32_t group) {
    if (s.port == 0) return "not streaming";
    if (!net::isMulticast(s.destination)) return "streaming unicast to " + formatIpv4(s.destination);
    if (s.destination != group) return "streaming to group " + formatIpv4(s.destination);
    return {};
}

}  // namespace

PassiveCamera::PassiveCamera(const Settings &settings, Endpoint device, std::unique_ptr<GvcpClient> client,
                             const SensorInfo &sensor, std::uint32_t cameraId, const PassiveStream &stream,
                             std::unique_ptr<StreamReceiver> receiver)
    : OpenCamera(device, std::move(client), sensor, cameraId), settings_(settings), stream_(stream) {
    {
        MutexLock lock(mutex_);
        beginStream(std::move(receiver));
    }
    follower_ = std::thread([this] { follow(); });
}

PassiveCamera::~PassiveCamera() {
    {
        std::lock_guard lock(followMutex_);
        stopFollowing_ = true;
    }
    wake_.notify_all();
    follower_.join();
    MutexLock lock(mutex_);
    endStream();
}

void PassiveCamera::follow() {
    std::unique_lock lock(followMutex_);
    Clock::time_point lastRead{};
    Clock::time_point lastEnded{};
    std::uint64_t ended = 0;
    Clock::duration framePeriod{};
    while (!wake_.wait_for(lock, kFollowTick, [this] { return stopFollowing_; })) {
        lock.unlock();
        const auto now = Clock::now();
        Clock::time_point lastPacket = now;
        std::uint64_t endedNow = ended;
        {
            MutexLock cameraLock(mutex_);
            if (const StreamReceiver *r = receiver()) {
                lastPacket = r->lastFromCamera();
                const StreamStats s = r->stats();
                endedNow = s.framesComplete + s.framesIncomplete;
            }
        }
        if (endedNow > ended) {  // the frame period, from how often blocks end
            if (lastEnded != Clock::time_point{}) {
                const auto sample = (now - lastEnded) / static_cast<long>(endedNow - ended);
                framePeriod = framePeriod == Clock::duration{} ? sample : (3 * framePeriod + sample) / 4;
            }
            lastEnded = now;
        }
        ended = endedNow;
        const auto quietAfter = std::max<Clock::duration>(kMinQuiet, kQuietFrames * framePeriod);
        if (now - lastPacket < quietAfter) {
            noted_.clear();  // the stream flows: the next quiet spell is told afresh
        } else if (now - lastRead >= kReadEvery) {
            lastRead = now;
            checkStream();
        }
        lock.lock();
    }
}

void PassiveCamera::note(const std::string &state) {
    if (state == noted_) return;
    noted_ = state;
    if (!state.empty()) logInfo(LogArea::Stream, "virtual device %u: %s", cameraId(), state.c_str());
}

void PassiveCamera::checkStream() {
    StreamRegisters s;
    if (!readStreamRegisters(client(), {1, settings_.timeout}, s)) return;  // gone: try again later
    if (const std::string why = whyNotTo(s, stream_.group); !why.empty()) {
        // Not streaming: the controller may only be restarting live capture. Another destination:
        // keep the virtual device's definition and wait.
        note(formatIpv4(endpoint().ip) + " is " + why +
             (s.port == 0 ? "" : "; keeping group " + formatIpv4(stream_.group) + " (no frames)"));
        return;
    }
    note({});
    if (s.port == stream_.port && s.packetSize == stream_.receiver.assembler.packetSize) return;

    PassiveStream moved = stream_;
    moved.port = s.port;
    moved.receiver.assembler.packetSize = s.packetSize;
    std::string error;
    auto socket = openStreamSocket({moved.group, moved.port}, moved.interfaceIp, endpoint().ip, error);
    if (!socket) {
        note("cannot follow the stream to " + formatIpv4(moved.group) + ":" + std::to_string(moved.port) +
             ": " + error);
        return;
    }
    auto receiver = StreamReceiver::start(std::move(*socket), moved.receiver);
    if (!receiver) {
        note("packets of " + std::to_string(s.packetSize) + " bytes give the stream no layout");
        return;
    }
    logInfo(LogArea::Stream, "virtual device %u: the stream moved to %s:%u, packets of %u bytes", cameraId(),
            formatIpv4(moved.group).c_str(), moved.port, s.packetSize);
    MutexLock lock(mutex_);
    endStream();
    beginStream(std::move(receiver));
    stream_ = moved;
}

Outcome openVirtualDevice(const Settings &settings, const VirtualDeviceConfig &device,
                          std::shared_ptr<OpenCamera> &camera) {
    const std::uint32_t deviceIp = net::ipv4FromBytes(device.deviceIp);
    const std::uint32_t group = net::ipv4FromBytes(device.multicastIp);
    auto mode = modeForErrorHandling(device.errorHandling);
    if (!mode || !net::isMulticastGroup(group) || deviceIp == 0) return Outcome::InvalidParameter;

    const Endpoint endpoint{deviceIp, settings.gvcpPort};
    // The group is joined on the interface through which the camera is reached.
    const auto local = interfaceToward(deviceIp, settings.localInterfaces());
    if (!local) return Outcome::CameraError;
    auto client = GvcpClient::connect(settings, endpoint, local->address);
    if (!client) return Outcome::CameraError;
    StreamRegisters registers;
    if (auto r = readStreamRegisters(*client, client->defaultAttempts(), registers); !r)
        return r.kind == GvcpResult::Kind::Timeout ? Outcome::NoCamera : outcomeOf(r);
    if (registers.pixelFormat != protocol::PIXEL_FORMAT_RGB8) return Outcome::NotSupported;
    // Only a camera that streams to the group is waited for.
    if (const std::string why = whyNotTo(registers, group); !why.empty()) {
        logWarn(LogArea::Stream, "virtual device %d: %s is %s, not to group %s", device.cameraId,
                formatIpv4(deviceIp).c_str(), why.c_str(), formatIpv4(group).c_str());
        return registers.port == 0 ? Outcome::NoStream : Outcome::StreamElsewhere;
    }
    const std::uint16_t port = registers.port;

    std::string error;
    auto socket = openStreamSocket({group, port}, local->address, deviceIp, error);
    if (!socket) {
        logError(LogArea::Stream, "virtual device %d: %s", device.cameraId, error.c_str());
        return Outcome::CameraError;
    }

    // The stream is there once a leader of the camera's format comes from the camera's address. Up to a
    // frame of the stream may pass before it; while datagrams flow the socket is drained between naps,
    // as the receiver thread does, so the wait costs the camera no wake-up per datagram.
    std::vector<std::uint8_t> datagram(0x10000);
    std::optional<protocol::GvspPacket> leader;
    std::size_t leaderSize = 0;
    const auto deadline = Clock::now() + settings.streamWait;
    bool flowing = false;  // the last read found a datagram
    while (!leader) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        Endpoint from;
        auto n = socket->receiveFrom(datagram, from);
        if (!n) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) break;
            if (!awaitStream(*socket, flowing, left)) break;
            flowing = false;
            continue;
        }
        flowing = true;
        if (from.ip != deviceIp || *n > datagram.size()) continue;
        auto decoded = protocol::decodeGvsp(std::span(datagram).first(*n));
        if (decoded && !decoded->header.isError() && decoded->header.format == protocol::GvspFormat::Leader &&
            decoded->header.packetId == 0 && decoded->leader.width == registers.width &&
            decoded->leader.height == registers.height &&
            decoded->leader.pixelFormat == registers.pixelFormat) {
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

    PassiveStream stream;
    stream.group = group;
    stream.port = port;
    stream.interfaceIp = local->address;
    stream.receiver.assembler.mode = *mode;
    stream.receiver.assembler.width = leader->leader.width;
    stream.receiver.assembler.height = leader->leader.height;
    stream.receiver.assembler.pixelFormat = leader->leader.pixelFormat;
    stream.receiver.assembler.packetSize = registers.packetSize;
    stream.receiver.assembler.restartAfterQuiet = kMinQuiet;
    stream.receiver.sourceIp = deviceIp;
    auto receiver =
        StreamReceiver::start(std::move(*socket), stream.receiver, std::span(datagram).first(leaderSize));
    if (!receiver) return Outcome::NoStream;  // a leader whose size gives no layout: not a stream of ours

    const SensorInfo sensor =
        passiveSensorInfo(leader->leader.width, leader->leader.height, leader->leader.pixelFormat);
    camera = std::make_shared<PassiveCamera>(settings, endpoint, std::move(client), sensor,
                                             static_cast<std::uint32_t>(device.cameraId), stream,
                                             std::move(receiver));
    logInfo(LogArea::Stream, "virtual device %d: %s on %s:%u, %ux%u, error handling %d", device.cameraId,
            formatIpv4(deviceIp).c_str(), formatIpv4(group).c_str(), port, sensor.maxWidth, sensor.maxHeight,
            device.errorHandling);
    return Outcome::Ok;
}

}  // namespace orvyn::camera
