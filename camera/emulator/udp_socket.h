// A bound, non-blocking UDP socket of the camera; closes its descriptor when it goes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "emulator/emulated_camera.h"

namespace orvyn::emulator {

class UdpSocket {
public:
    // Binds to ip:port; `shared` sets SO_REUSEADDR so several cameras can share a broadcast address.
    static std::optional<UdpSocket> bind(std::uint32_t ip, std::uint16_t port, bool shared,
                                         std::string &error);

    UdpSocket(UdpSocket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    UdpSocket &operator=(UdpSocket &&other) noexcept;
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;
    ~UdpSocket();

    int fd() const { return fd_; }
    // One datagram if one is waiting; nullopt when none is.
    std::optional<std::size_t> receiveFrom(std::span<std::uint8_t> buffer, Peer &from);
    bool sendTo(std::span<const std::uint8_t> datagram, const Peer &to);

private:
    explicit UdpSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace orvyn::emulator
