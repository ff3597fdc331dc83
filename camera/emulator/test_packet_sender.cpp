// Sending GVSP test packets.
#include "emulator/test_packet_sender.h"

#include <iostream>

#include "emulator/stream_destination.h"
#include "protocol/gvsp_test_packet.h"

namespace orvyn::emulator {

// Sends single GVSP test packets to wherever the camera's stream channel currently points. open()
// binds and configures a socket and must succeed before send() can send anything. send() then
// checks the destination and the size, encodes into a buffer allocated once here and reused, and
// sends only the bytes the encoder reports.
TestPacketSender::TestPacketSender(EmulatedCamera &camera, const CameraOptions &options)
    : camera_(camera), options_(options), datagram_(0x10000) {}

sys::Status TestPacketSender::open() {
    auto socket = net::UdpSocket::bind({options_.ip, 0});
    if (!socket) return socket.error();
    if (!socket->setMulticastSender(options_.ip, 1) || !socket->setDontFragment())
        return sys::Error{"cannot set up the test packet socket on " + formatIpv4(options_.ip)};
    // Stored only once both options are set, so a failed open() leaves socket_ as it was.
    socket_ = std::move(*socket);
    return sys::Done{};
}

bool TestPacketSender::send(std::uint32_t packetSize) {
    // One copy, so the checks and the send use the same destination.
    const StreamSettings s = camera_.streamSettings();
    if (!socket_ || s.hostPort == 0 || s.destination == 0) return false;
    if (!isAllowedStreamDestination(s.destination, options_.network)) {
        std::cerr << "orvyn-camera: test packet: "
                  << refusedDestinationMessage(s.destination, options_.network) << "\n";
        return false;
    }
    // A packet larger than the interface sends whole is not sent at all: its absence is the answer.
    if (packetSize > static_cast<std::uint32_t>(options_.network.mtu)) return false;
    const std::size_t n = protocol::encodeGvspTestPacket(packetSize, datagram_);
    if (n == 0) return false;
    return socket_->sendTo(std::span(datagram_).first(n),
                           {s.destination, static_cast<std::uint16_t>(s.hostPort)});
}

}  // namespace orvyn::emulator
