// The camera's GVCP endpoint: answers discovery sent to its address, to its subnet's broadcast address
// and to the limited broadcast address 255.255.255.255, from senders of its own subnet only (all of
// loopback when it is on 127.x), and serves READREG, WRITEREG, READMEM and WRITEMEM from its own address.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulated_camera.h"
#include "net/udp_socket.h"
#include "protocol/gvcp.h"

namespace orvyn::emulator {

using net::UdpSocket;

class GvcpServer {
public:
    GvcpServer(EmulatedCamera &camera, const CameraOptions &options);

    // PACKETRESEND commands (never acknowledged) go to `handler` with their sender, which decides whom
    // to serve; without one they are ignored.
    using ResendHandler = std::function<void(const protocol::PacketResendRequest &, const Peer &)>;
    void setResendHandler(ResendHandler handler) { resendHandler_ = std::move(handler); }

    // A write of SCPS0 with the fire-test-packet bit calls `handler` with the size asked for, before the
    // acknowledge goes out; without one no test packet is sent.
    void setTestPacketHandler(std::function<void(std::uint32_t)> handler) {
        testPacketHandler_ = std::move(handler);
    }

    // Binds the sockets; the error says which address or port is taken or absent.
    sys::Status open();
    // Serves until `stopFd` becomes readable (a signalfd or eventfd).
    void run(int stopFd);

    // Answers one datagram; `viaBroadcast` tells that it came to the broadcast address. Returns the
    // ack to send (empty when none). Public so tests can drive the server without sockets.
    std::vector<std::uint8_t> handle(std::span<const std::uint8_t> datagram, const Peer &from,
                                     bool viaBroadcast, Clock::time_point now);

private:
    void drain(UdpSocket &socket, bool viaBroadcast);
    std::vector<std::uint8_t> execute(const protocol::GvcpCommandHeader &header,
                                      const protocol::GvcpCommandBody &body, const Peer &from,
                                      Clock::time_point now);

    EmulatedCamera &camera_;
    const CameraOptions &options_;
    ResendHandler resendHandler_;
    std::function<void(std::uint32_t)> testPacketHandler_;
    std::optional<UdpSocket> unicast_;
    std::optional<UdpSocket> broadcast_;         // the subnet's broadcast address
    std::optional<UdpSocket> limitedBroadcast_;  // generic tools send discovery to 255.255.255.255

    // The last ack sent to each peer, resent without re-executing when a command is retried.
    struct LastAck {
        std::uint16_t reqId = 0;
        std::uint16_t command = 0;
        std::vector<std::uint8_t> bytes;
    };
    std::map<std::pair<std::uint32_t, std::uint16_t>, LastAck> lastAcks_;
};

}  // namespace orvyn::emulator
