// GVCP request handling of the emulated camera.
#include "emulator/gvcp_server.h"

#include <poll.h>

#include <algorithm>

namespace orvyn::emulator {

using namespace protocol;

namespace {

// Turns GVCP datagrams into camera operations and acknowledges. open() must succeed before run(),
// which polls the bound sockets and drains each ready one into handle(). handle() filters by
// sender and command, answers retries from the stored acks and passes fresh commands to execute(),
// which maps them to register and memory calls on the camera. The stored acks are touched without
// a lock, so calls to handle() must not overlap.
constexpr std::uint32_t kLimitedBroadcast = 0xFFFFFFFF;  // 255.255.255.255
constexpr std::size_t kMaxRememberedPeers = 64;

// `n` must not exceed GVCP_MAX_DATAGRAM, or the copied range would run past the array.
std::vector<std::uint8_t> bytesOf(std::size_t n, const std::array<std::uint8_t, GVCP_MAX_DATAGRAM> &buf) {
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n));
}

}  // namespace

GvcpServer::GvcpServer(EmulatedCamera &camera, const CameraOptions &options)
    : camera_(camera), options_(options) {}

sys::Status GvcpServer::open() {
    auto unicast = UdpSocket::bind({options_.ip, options_.gvcpPort});
    if (!unicast) return unicast.error();
    unicast_ = std::move(*unicast);
    // Cameras on one host share the broadcast ports: each socket gets its own copy of a broadcast.
    const std::uint32_t subnetBroadcast = options_.network.broadcast();
    // A failed bind here or of the unicast socket fails open(); only the limited broadcast socket
    // may be absent.
    if (subnetBroadcast != options_.ip) {  // a /32 has no broadcast address
        auto broadcast = UdpSocket::bind({subnetBroadcast, options_.gvcpPort}, {.reuseAddress = true});
        if (!broadcast) return broadcast.error();
        broadcast_ = std::move(*broadcast);
    }
    // Optional: without it only tools that send discovery to 255.255.255.255 miss the camera.
    if (auto limited = UdpSocket::bind({kLimitedBroadcast, options_.gvcpPort}, {.reuseAddress = true}))
        limitedBroadcast_ = std::move(*limited);
    return sys::Done{};
}

void GvcpServer::run(int stopFd) {
    for (;;) {
        // Rebuilt on each pass, so after an interrupted poll every revents is still 0 and the pass
        // only expires control.
        std::array<pollfd, 4> fds{};
        nfds_t n = 0;
        fds[n++] = {stopFd, POLLIN, 0};
        fds[n++] = {unicast_->fd(), POLLIN, 0};
        // The slot is remembered because it depends on which sockets exist: the limited broadcast
        // socket sits at 3 normally, but at 2 when there is no subnet broadcast socket.
        const nfds_t broadcastIndex = n;
        if (broadcast_) fds[n++] = {broadcast_->fd(), POLLIN, 0};
        const nfds_t limitedIndex = n;
        if (limitedBroadcast_) fds[n++] = {limitedBroadcast_->fd(), POLLIN, 0};

        // Upper bound of the wait. A deadline 30 ms away gives 30, one already past gives 0, and
        // one 5 s away, or none, gives 100.
        int timeoutMs = 100;
        if (auto next = camera_.nextDeadline()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(left, 0, timeoutMs));
        }
        int ready = ::poll(fds.data(), n, timeoutMs);
        if (ready < 0 && errno != EINTR) return;
        // Checked before the sockets, so a stop request wins over datagrams that are still queued.
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) drain(*unicast_, false);
        if (broadcast_ && fds[broadcastIndex].revents != 0) drain(*broadcast_, true);
        if (limitedBroadcast_ && fds[limitedIndex].revents != 0) drain(*limitedBroadcast_, true);
        // Runs after the datagrams, so a command handled in this pass reaches the camera before
        // control is checked for expiry.
        camera_.expireControl(Clock::now());
    }
}

void GvcpServer::drain(UdpSocket &socket, bool viaBroadcast) {
    std::array<std::uint8_t, 1500> buffer{};
    Peer from;
    // One wakeup may stand for several queued datagrams, so reading goes on until the socket
    // yields none.
    while (auto n = socket.receiveFrom(buffer, from)) {
        if (*n > buffer.size()) continue;  // larger than any GVCP datagram: dropped
        auto ack = handle(std::span(buffer).first(*n), from, viaBroadcast, Clock::now());
        // Sent from the unicast socket even when the command came by broadcast, so the ack carries
        // the camera's own address as its source.
        if (!ack.empty()) unicast_->sendTo(ack, from);
    }
}

std::vector<std::uint8_t> GvcpServer::handle(std::span<const std::uint8_t> datagram, const Peer &from,
                                             bool viaBroadcast, Clock::time_point now) {
    // A rebooting camera is silent: nothing is parsed, executed or stored until the reboot is
    // over.
    if (camera_.rebooting(now)) return {};
    auto header = parseCommandHeader(datagram);
    if (!header) return {};  // no key or no sound length: nothing to answer to
    const bool discovery = header->command == static_cast<std::uint16_t>(GvcpCode::DiscoveryCmd);
    // Only discovery is taken from a broadcast socket; a register or memory command sent there
    // would otherwise reach every camera on the subnet.
    if (viaBroadcast && !discovery) return {};
    // Discovery is answered on the camera's own subnet only, so answers never go beyond it.
    if (discovery && !options_.network.onSubnet(from.ip)) return {};
    if (header->command == static_cast<std::uint16_t>(GvcpCode::PacketResendCmd)) {
        // Any receiver of the stream may ask (monitors too); the command has no acknowledge.
        auto body = decodeCommandBody(*header, datagram);
        if (body && resendHandler_) resendHandler_(std::get<PacketResendRequest>(*body), from);
        return {};
    }
    const bool ackWanted = (header->flags & GVCP_FLAG_ACK_REQUIRED) != 0;
    const auto key = std::make_pair(from.ip, from.port);

    // Discovery skips the stored acks, so each request gets the camera's current discovery image.
    if (header->command != static_cast<std::uint16_t>(GvcpCode::DiscoveryCmd)) {
        auto it = lastAcks_.find(key);
        // A retry must match in sender address, port, request id and command. The same id with
        // another command is executed as new.
        if (it != lastAcks_.end() && it->second.reqId == header->reqId &&
            it->second.command == header->command) {
            // The retry still counts as a command from this peer, though nothing is executed
            // again.
            camera_.noteCommand(from, now);
            return ackWanted ? it->second.bytes : std::vector<std::uint8_t>{};
        }
    }

    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    std::vector<std::uint8_t> ack;
    auto body = decodeCommandBody(*header, datagram);
    // A sound header with a bad body is still answered with an error status. Write acks carry
    // index 0 because nothing was written, and noteCommand() is not called.
    if (!body) {
        auto status = statusFor(body.error());
        auto code = header->command;
        if (code == static_cast<std::uint16_t>(GvcpCode::WriteRegCmd))
            ack = bytesOf(encodeWriteRegAck(header->reqId, status, 0, buf), buf);
        else if (code == static_cast<std::uint16_t>(GvcpCode::WriteMemCmd))
            ack = bytesOf(encodeWriteMemAck(header->reqId, status, 0, buf), buf);
        else
            ack = bytesOf(encodeAckHeaderOnly(header->reqId, ackCodeFor(code), status, buf), buf);
    } else {
        camera_.noteCommand(from, now);
        ack = execute(*header, *body, from, now);
        // Sent before the acknowledge, so the test packet is on its way once the requester has the ack.
        if (auto size = camera_.takeTestPacket(); size && testPacketHandler_) testPacketHandler_(*size);
    }

    if (header->command != static_cast<std::uint16_t>(GvcpCode::DiscoveryCmd)) {
        // When 64 peers are stored, a new one empties the whole map first, which bounds memory. A
        // retry from a forgotten peer is then executed again.
        if (lastAcks_.size() >= kMaxRememberedPeers && !lastAcks_.contains(key)) lastAcks_.clear();
        // Stored even when no ack was asked for and also for failures, so a retry gets the same
        // answer as the first try.
        lastAcks_[key] = LastAck{header->reqId, header->command, ack};
    }
    // The command has been executed by now; the flag decides only whether the sender hears of it.
    if (!ackWanted) return {};
    return ack;
}

std::vector<std::uint8_t> GvcpServer::execute(const GvcpCommandHeader &header, const GvcpCommandBody &body,
                                              const Peer &from, Clock::time_point now) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    const std::uint16_t id = header.reqId;

    if (std::holds_alternative<DiscoveryCommand>(body)) {
        auto image = camera_.discoveryImage();
        return bytesOf(encodeDiscoveryAck(id, image, buf), buf);
    }
    if (const auto *rr = std::get_if<ReadRegCommand>(&body)) {
        std::vector<std::uint32_t> values(rr->addresses.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            auto status = camera_.readRegister(rr->addresses[i], values[i], from, now);
            // The first failing address ends the read, and the ack then carries the status without
            // any of the values already read.
            if (status != GvcpStatus::Success)
                return bytesOf(encodeAckHeaderOnly(id, ackCodeFor(header.command), status, buf), buf);
        }
        return bytesOf(encodeReadRegAck(id, values, buf), buf);
    }
    if (const auto *wr = std::get_if<WriteRegCommand>(&body)) {
        // Writes run in order and stop at the first failure, and the ack's index is the number
        // that succeeded. If the second of three fails, the index is 1 and the first write stays
        // in effect; if all succeed, it is 3.
        for (std::size_t i = 0; i < wr->writes.size(); ++i) {
            auto status = camera_.writeRegister(wr->writes[i].address, wr->writes[i].value, from, now);
            if (status != GvcpStatus::Success)
                return bytesOf(encodeWriteRegAck(id, status, static_cast<std::uint16_t>(i), buf), buf);
        }
        return bytesOf(
            encodeWriteRegAck(id, GvcpStatus::Success, static_cast<std::uint16_t>(wr->writes.size()), buf),
            buf);
    }
    if (const auto *rm = std::get_if<ReadMemCommand>(&body)) {
        std::vector<std::uint8_t> data(rm->count);
        auto status = camera_.readMemory(rm->address, data, from, now);
        if (status != GvcpStatus::Success)
            return bytesOf(encodeAckHeaderOnly(id, ackCodeFor(header.command), status, buf), buf);
        return bytesOf(encodeReadMemAck(id, rm->address, data, buf), buf);
    }
    if (const auto *wm = std::get_if<WriteMemCommand>(&body)) {
        auto status = camera_.writeMemory(wm->address, wm->data, from, now);
        // The index is the byte count on success and 0 on any failure, unlike WRITEREG, which
        // reports partial progress.
        std::uint16_t index = status == GvcpStatus::Success ? static_cast<std::uint16_t>(wm->data.size()) : 0;
        return bytesOf(encodeWriteMemAck(id, status, index, buf), buf);
    }
    return bytesOf(encodeAckHeaderOnly(id, ackCodeFor(header.command), GvcpStatus::NotImplemented, buf), buf);
}

}  // namespace orvyn::emulator
