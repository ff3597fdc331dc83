// An open camera and its live stream.
#include "lib/open_camera.h"

#include <array>

#include "lib/log.h"
#include "protocol/registers.h"

namespace orvyn::camera {

namespace reg = protocol::reg;

namespace {

// Asked for on every stream socket; a whole 1920 x 1200 RGB8 frame and more fits, so a receiver that
// is late by a frame loses nothing. Without the privilege to force it the kernel's cap applies.
constexpr int kReceiveBufferBytes = 64 << 20;

}  // namespace

OpenCamera::OpenCamera(DiscoveredCamera camera, const SensorInfo &sensor,
                       std::chrono::milliseconds heartbeatPeriod)
    : endpoint_(camera.endpoint),
      localIp_(camera.local.address),
      probe_(camera.probe),
      sensor_(sensor),
      client_(std::move(camera.client)),
      heartbeat_(std::make_unique<Heartbeat>(*client_, heartbeatPeriod)),
      heartbeatPeriod_(heartbeatPeriod) {}

OpenCamera::OpenCamera(Endpoint device, std::unique_ptr<GvcpClient> client, const SensorInfo &sensor,
                       std::uint32_t cameraId, std::unique_ptr<StreamReceiver> receiver)
    : endpoint_(device),
      sensor_(sensor),
      client_(std::move(client)),
      passive_(true),
      receiver_(std::move(receiver)),
      streamed_(true) {
    probe_.cameraId = cameraId;
}

OpenCamera::~OpenCamera() {
    receiver_.reset();
    if (passive_) return;  // a virtual device never took control
    heartbeat_.reset();
    // One try: a camera that is gone frees control by itself when the heartbeat stops.
    client_->writeRegister(reg::CCP, 0, {1, client_->defaultAttempts().timeout});
}

Outcome OpenCamera::startLive() {
    std::lock_guard lock(mutex_);
    if (passive_ || receiver_) return Outcome::Ok;

    const std::array<std::uint32_t, 3> addresses{reg::MULTICAST_ENABLED, reg::MULTICAST_IP, reg::SCPS0};
    std::array<std::uint32_t, 3> v{};
    if (auto r = client_->readRegisters(addresses, v); !r) return outcomeOf(r);
    const bool multicast = v[0] != 0 && net::isMulticast(v[1]);
    const std::uint32_t packetSize = v[2] & 0xFFFF;

    // Multicast: bind the group itself (shared with the clients on this host) and join it on the
    // interface; unicast: this host's interface address. The kernel picks the port either way.
    std::string error;
    std::optional<net::UdpSocket> socket;
    if (multicast) {
        socket = net::UdpSocket::bind({v[1], 0}, {.reuseAddress = true}, &error);
        if (socket && !socket->joinGroup(v[1], localIp_)) {
            error = "cannot join " + formatIpv4(v[1]) + " on " + formatIpv4(localIp_);
            socket.reset();
        }
    } else {
        socket = net::UdpSocket::bind({localIp_, 0}, {}, &error);
    }
    if (!socket) {
        logError(LogArea::Stream, "stream socket: %s", error.c_str());
        return Outcome::CameraError;
    }
    socket->setReceiveBuffer(kReceiveBufferBytes);
    const std::uint16_t port = socket->local().port;
    const std::uint32_t destination = multicast ? v[1] : localIp_;

    ReceiverConfig config;
    config.assembler.mode = AssemblerMode::Controller;
    config.assembler.width = sensor_.maxWidth;
    config.assembler.height = sensor_.maxHeight;
    config.assembler.pixelFormat = sensor_.pixelFormat;
    config.assembler.packetSize = packetSize;
    config.sourceIp = endpoint_.ip;
    config.resendTo = endpoint_;
    auto receiver = StreamReceiver::start(std::move(*socket), config);
    if (!receiver) return Outcome::CameraError;

    // The receiver runs before the camera starts, so the first block is caught whole.
    const std::array<protocol::RegisterWrite, 4> writes{{{reg::SCPS0, packetSize},
                                                         {reg::SCDA0, destination},
                                                         {reg::SCP0, port},
                                                         {reg::ACQUISITION_START, 1}}};
    auto r = client_->writeRegisters(writes);
    if (!r && outcomeOf(r) == Outcome::AccessDenied && retakeControl()) r = client_->writeRegisters(writes);
    if (!r) return outcomeOf(r);
    logInfo(LogArea::Stream, "live: %s streams to %s:%u, packets of %u bytes",
            formatIpv4(endpoint_.ip).c_str(), formatIpv4(destination).c_str(), port, packetSize);
    receiver_ = std::move(receiver);
    streamed_ = true;
    return Outcome::Ok;
}

bool OpenCamera::retakeControl() {
    if (passive_ || !client_->writeRegister(reg::CCP, reg::CCP_CONTROL)) return false;
    heartbeat_.reset();
    heartbeat_ = std::make_unique<Heartbeat>(*client_, heartbeatPeriod_);
    logInfo(LogArea::Control, "camera %s: control taken again", formatIpv4(endpoint_.ip).c_str());
    return true;
}

Outcome OpenCamera::stopLive() {
    std::lock_guard lock(mutex_);
    if (passive_ || !receiver_) return Outcome::Ok;
    const std::array<protocol::RegisterWrite, 2> writes{{{reg::ACQUISITION_STOP, 1}, {reg::SCP0, 0}}};
    auto r = client_->writeRegisters(writes);
    addStats(pastStats_, receiver_->stats());
    receiver_.reset();
    copiedSequence_ = 0;
    return r ? Outcome::Ok : outcomeOf(r);
}

Outcome OpenCamera::currentBuffer(char *&memory) {
    std::lock_guard lock(mutex_);
    memory = nullptr;
    if (!receiver_) return Outcome::Ok;
    char *active = memory_.active();
    const int id = memory_.activeId();
    if (!active) return Outcome::Ok;             // nowhere to put a frame: the caller sees none
    if (id != copiedInto_) copiedSequence_ = 0;  // fresh memory needs the frame again
    auto copy = receiver_->copyNewest({reinterpret_cast<std::uint8_t *>(active), memory_.activeSize()},
                                      copiedSequence_);
    switch (copy) {
        case StreamReceiver::Copy::NoFrame:
            return Outcome::Ok;
        case StreamReceiver::Copy::TooSmall:
            return Outcome::InvalidParameter;
        case StreamReceiver::Copy::Copied:
        case StreamReceiver::Copy::Unchanged:
            copiedInto_ = id;
            memory = active;
            return Outcome::Ok;
    }
    return Outcome::Ok;
}

StreamStats OpenCamera::streamStats() {
    std::lock_guard lock(mutex_);
    StreamStats s = pastStats_;
    if (receiver_) addStats(s, receiver_->stats());
    return s;
}

bool OpenCamera::streamed() {
    std::lock_guard lock(mutex_);
    return streamed_;
}

}  // namespace orvyn::camera
