// The camera's GVSP test packets: one datagram of the size SCPS0 asked for, with IP do-not-fragment set,
// to the stream channel's destination (SCDA0:SCP0), or none when the size does not fit the camera's own
// interface. A socket of its own, so test packets never interleave with the stream sender's batches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emulator/camera_options.h"
#include "emulator/emulated_camera.h"
#include "net/udp_socket.h"

namespace orvyn::emulator {

class TestPacketSender {
public:
    TestPacketSender(EmulatedCamera &camera, const CameraOptions &options);

    // Opens the socket on the camera's address, or says why it cannot.
    sys::Status open();
    // Sends one test packet of SCPS size `packetSize`; false when none went (channel closed, destination
    // refused, larger than the interface's MTU, or the send failed).
    bool send(std::uint32_t packetSize);

private:
    EmulatedCamera &camera_;
    const CameraOptions &options_;
    std::optional<net::UdpSocket> socket_;
    std::vector<std::uint8_t> datagram_;
};

}  // namespace orvyn::emulator
