// A bare GVCP controller for the tests: WRITEREG and READREG on its own socket, retried.
#include "raw_controller.h"

#include <array>
#include <chrono>

#include "emulator_process.h"
#include "net/ipv4.h"
#include "protocol/registers.h"

namespace orvyn::testing {

// Builds each command in a local buffer, sends it through exchange() and lets a callback lift the
// status or value out of the matching acknowledge. Each command takes the next request id, which
// tells its answer from a late one to an earlier command. startStream() records whether both its
// writes succeeded, and the destructor goes by that flag.
RawController::RawController(const std::string &cameraIp, std::uint32_t localIp)
    : camera_{net::parseIpv4(cameraIp).value_or(0), processPort()},
      socket_(*net::UdpSocket::bind({localIp, 0})) {}

RawController::~RawController() {
    namespace reg = protocol::reg;
    // The stop comes before CCP is cleared, because the camera takes it only while this side holds
    // control.
    if (streaming_) write({{reg::ACQUISITION_STOP, 1}, {reg::CCP, 0}});
}

bool RawController::exchange(std::span<const std::uint8_t> command, std::uint16_t id,
                             const std::function<void(const protocol::GvcpAck &)> &take) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        socket_.sendTo(command, camera_);
        // Set once per try, so unrelated datagrams do not prolong the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        std::array<std::uint8_t, 600> in{};
        net::Endpoint from;
        while (auto got = socket_.receiveFrom(in, from, deadline)) {
            auto ack = protocol::decodeAck(std::span(in).first(*got));
            // Every try resends the same id, so a late answer to an earlier try still counts.
            if (!ack || ack->header.ackId != id) continue;
            take(*ack);
            return true;
        }
    }
    return false;
}

std::optional<std::uint16_t> RawController::writeStatus(std::vector<protocol::RegisterWrite> writes) {
    std::array<std::uint8_t, 600> out{};
    const std::uint16_t id = ++requestId_;
    const std::size_t n = protocol::encodeWriteRegCmd(id, writes, out);
    std::optional<std::uint16_t> status;
    exchange(std::span(out).first(n), id, [&](const protocol::GvcpAck &ack) { status = ack.header.status; });
    return status;
}

std::optional<std::uint32_t> RawController::read(std::uint32_t address) {
    std::array<std::uint8_t, 600> out{};
    const std::uint16_t id = ++requestId_;
    const std::size_t n = protocol::encodeReadRegCmd(id, std::span(&address, 1), out);
    std::optional<std::uint32_t> value;
    exchange(std::span(out).first(n), id, [&](const protocol::GvcpAck &ack) {
        // The value stays empty both without an answer and when the acknowledge does not decode as
        // one register.
        if (auto values = protocol::decodeReadRegAck(ack, 1)) value = (*values)[0];
    });
    return value;
}

bool RawController::startStream(std::uint32_t group, std::uint16_t port, std::uint32_t packetSize) {
    namespace reg = protocol::reg;
    // Control comes first, and a refusal skips the second write; there the start comes last, after
    // packet size and destination.
    streaming_ =
        write({{reg::CCP, reg::CCP_CONTROL}}) &&
        write(
            {{reg::SCPS0, packetSize}, {reg::SCDA0, group}, {reg::SCP0, port}, {reg::ACQUISITION_START, 1}});
    return streaming_;
}

}  // namespace orvyn::testing
