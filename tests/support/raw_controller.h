// Controls a camera with bare GVCP writes (no library): lets a test stream a camera to a group with no
// receiver asking for resends, so passive receivers see exactly what the network left.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "net/udp_socket.h"
#include "protocol/gvcp.h"

namespace orvyn::testing {

class RawController {
public:
    // `localIp`: the address it sends from (the host's own on a simulated network). The camera answers
    // on this process's GVCP port (processPort()).
    explicit RawController(const std::string &cameraIp, std::uint32_t localIp = 0x7F000001);
    RawController(const RawController &) = delete;
    RawController &operator=(const RawController &) = delete;
    // Stops the stream it started and gives control back.
    ~RawController();

    // Writes the registers in one command (5 tries of 500 ms); the status the camera answered with, or
    // nothing when it did not answer.
    std::optional<std::uint16_t> writeStatus(std::vector<protocol::RegisterWrite> writes);
    // The same; true when the camera acknowledged the write with success.
    bool write(std::vector<protocol::RegisterWrite> writes) { return writeStatus(std::move(writes)) == 0; }
    // A register read; needs no control.
    std::optional<std::uint32_t> read(std::uint32_t address);
    // Takes control and streams to group:port with packets of `packetSize`.
    bool startStream(std::uint32_t group, std::uint16_t port, std::uint32_t packetSize);

private:
    // Sends `command` until an acknowledge of `id` comes (5 tries of 500 ms) and hands it to `take`;
    // false when none came.
    bool exchange(std::span<const std::uint8_t> command, std::uint16_t id,
                  const std::function<void(const protocol::GvcpAck &)> &take);

    net::Endpoint camera_;
    net::UdpSocket socket_;
    std::uint16_t requestId_ = 0;
    bool streaming_ = false;
};

}  // namespace orvyn::testing
