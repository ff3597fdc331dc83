// A UDP socket of the library, bound to the interface address; closes its descriptor when it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace orvyn::camera {

struct Endpoint {
    std::uint32_t ip = 0;  // first octet in the top byte
    std::uint16_t port = 0;
    bool operator==(const Endpoint &) const = default;
};

class UdpSocket {
public:
    // A socket bound to ip:0; `broadcast` allows sending to a broadcast address.
    static std::optional<UdpSocket> open(std::uint32_t ip, bool broadcast);

    UdpSocket(UdpSocket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UdpSocket &operator=(UdpSocket &&other) noexcept;
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    ~UdpSocket();

    bool sendTo(std::span<const std::uint8_t> datagram, const Endpoint &to);
    // Waits until `deadline` for one datagram; nullopt on timeout. A datagram larger than `buffer`
    // is reported with its full size, so the caller can tell it was cut.
    std::optional<std::size_t> receiveFrom(std::span<std::uint8_t> buffer, Endpoint &from,
                                           std::chrono::steady_clock::time_point deadline);

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace orvyn::camera
