// The camera's UDP socket.
#include "emulator/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvyn::emulator {

// Wraps one IPv4 datagram socket whose descriptor has a single owner: bind opens it, a move hands
// it on and leaves -1 behind, and the destructor closes it unless it is -1. Addresses and ports
// are in host byte order in Peer and in the arguments, and are converted right at the system
// calls. Sending and receiving do not block, and they repeat a call that a signal interrupted.
std::optional<UdpSocket> UdpSocket::bind(std::uint32_t ip, std::uint16_t port, bool shared,
                                         std::string &error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Owns fd from here on, so the early return after a failed bind closes it.
    UdpSocket s(fd);
    int on = 1;
    // Has to come before bind, which is where an address conflict is detected.
    if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(ip);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        error = "bind " + formatIpv4(ip) + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return s;
}

UdpSocket &UdpSocket::operator=(UdpSocket &&other) noexcept {
    if (this != &other) {
        // Without the self-assignment test above, this would close the very descriptor that is
        // about to be taken.
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::size_t> UdpSocket::receiveFrom(std::span<std::uint8_t> buffer, Peer &from) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    for (;;) {
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&addr), &len);
        if (n < 0 && errno == EINTR) continue;
        // An empty queue and a real error both end here, and `from` keeps its old value.
        if (n < 0) return std::nullopt;
        from.ip = ntohl(addr.sin_addr.s_addr);
        from.port = ntohs(addr.sin_port);
        // A datagram larger than the buffer was cut: report its real size so the caller drops it.
        return static_cast<std::size_t>(n);
    }
}

bool UdpSocket::sendTo(std::span<const std::uint8_t> datagram, const Peer &to) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to.port);
    addr.sin_addr.s_addr = htonl(to.ip);
    for (;;) {
        ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                             sizeof addr);
        if (n < 0 && errno == EINTR) continue;
        // A full send buffer gives -1 and so false; the datagram is not kept for a later try.
        return n == static_cast<ssize_t>(datagram.size());
    }
}

}  // namespace orvyn::emulator
