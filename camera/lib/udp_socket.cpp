// The library's UDP socket.
#include "lib/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orvyn::camera {

std::optional<UdpSocket> UdpSocket::open(std::uint32_t ip, bool broadcast) {
    // Non-blocking, so an empty queue comes back as EAGAIN and receiveFrom can do its waiting in
    // poll, bounded by the deadline.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Owns the descriptor from here on, so the failing returns below close it.
    UdpSocket s(fd);
    int on = 1;
    if (broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return std::nullopt;
    return s;
}

// Closes the descriptor held so far before taking the other's. Without the self-check, a move onto
// itself would close its own socket.
UdpSocket &UdpSocket::operator=(UdpSocket &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::sendTo(std::span<const std::uint8_t> datagram, const Endpoint &to) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to.port);
    addr.sin_addr.s_addr = htonl(to.ip);
    for (;;) {
        ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                             sizeof addr);
        if (n < 0 && errno == EINTR) continue;
        // A full send queue gives false at once instead of waiting; only an interrupted call is
        // retried.
        return n == static_cast<ssize_t>(datagram.size());
    }
}

// Reads first and looks at the clock only when nothing is queued, so a waiting datagram is
// delivered even after `deadline`. Socket errors give nullopt too, not just a timeout.
std::optional<std::size_t> UdpSocket::receiveFrom(std::span<std::uint8_t> buffer, Endpoint &from,
                                                  std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        // With MSG_TRUNC, a 1500-byte datagram read into 576 bytes returns 1500, so compare the
        // result with the buffer size before using it as a length.
        ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&addr), &len);
        if (n >= 0) {
            from.ip = ntohl(addr.sin_addr.s_addr);
            from.port = ntohs(addr.sin_port);
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        // Rounded up: 0.4 ms left becomes a 1 ms poll, where rounding down would give up early.
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        // After a signal or a readable socket the loop reads again, and any further wait gets only
        // the time still left.
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (r == 0) return std::nullopt;
    }
}

}  // namespace orvyn::camera
