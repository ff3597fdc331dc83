// The shared UDP socket layer.
#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/ipv4.h"

namespace orvyn::net {

namespace {

sockaddr_in toSockaddr(const Endpoint &e) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(e.port);
    a.sin_addr.s_addr = htonl(e.ip);
    return a;
}

Endpoint fromSockaddr(const sockaddr_in &a) {
    return Endpoint{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
}

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
        if (r < 0 && errno == EINTR) continue;
        return r > 0 && (p.revents & events) != 0;
    }
}

int bufferSize(int fd, int option, int forceOption, int bytes) {
    if (::setsockopt(fd, SOL_SOCKET, forceOption, &bytes, sizeof bytes) != 0)
        ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
    int actual = 0;
    socklen_t len = sizeof actual;
    ::getsockopt(fd, SOL_SOCKET, option, &actual, &len);
    return actual;
}

}  // namespace

std::string formatEndpoint(const Endpoint &e) {
    return formatIpv4(e.ip) + ":" + std::to_string(e.port);
}

std::optional<UdpSocket> UdpSocket::bind(Endpoint local, BindOptions options, std::string *error) {
    auto fail = [error](const std::string &what) -> std::optional<UdpSocket> {
        if (error) *error = what + ": " + std::strerror(errno);
        return std::nullopt;
    };
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    UdpSocket s(fd);
    int on = 1;
    if (options.reuseAddress && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return fail("SO_REUSEADDR");
    if (options.broadcast && ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return fail("SO_BROADCAST");
    sockaddr_in addr = toSockaddr(local);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return fail("bind " + formatEndpoint(local));
    return s;
}

Endpoint UdpSocket::local() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd(), reinterpret_cast<sockaddr *>(&a), &len) != 0) return {};
    return fromSockaddr(a);
}

bool UdpSocket::joinGroup(std::uint32_t group, std::uint32_t interfaceIp) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(interfaceIp);
    return ::setsockopt(fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

UdpSocket::Membership UdpSocket::joinGroupFrom(std::uint32_t group, std::uint32_t interfaceIp,
                                               std::uint32_t source) {
    ip_mreq_source m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(interfaceIp);
    m.imr_sourceaddr.s_addr = htonl(source);
    if (::setsockopt(fd(), IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &m, sizeof m) == 0)
        return Membership::SourceSpecific;
    return joinGroup(group, interfaceIp) ? Membership::AnySource : Membership::None;
}

bool UdpSocket::setMulticastSender(std::uint32_t interfaceIp, int ttl) {
    in_addr ifAddr{};
    ifAddr.s_addr = htonl(interfaceIp);
    unsigned char t = static_cast<unsigned char>(ttl), loop = 1;
    return ::setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof ifAddr) == 0 &&
           ::setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) == 0 &&
           ::setsockopt(fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

bool UdpSocket::setDontFragment() {
    int mode = IP_PMTUDISC_DO;
    return ::setsockopt(fd(), IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode) == 0;
}

int UdpSocket::setReceiveBuffer(int bytes) {
    return bufferSize(fd(), SO_RCVBUF, SO_RCVBUFFORCE, bytes);
}

int UdpSocket::setSendBuffer(int bytes) {
    return bufferSize(fd(), SO_SNDBUF, SO_SNDBUFFORCE, bytes);
}

bool UdpSocket::sendTo(std::span<const std::uint8_t> datagram, const Endpoint &to) {
    sockaddr_in addr = toSockaddr(to);
    for (;;) {
        ssize_t n = ::sendto(fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&addr),
                             sizeof addr);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(datagram.size());
    }
}

std::optional<std::size_t> UdpSocket::receiveFrom(std::span<std::uint8_t> buffer, Endpoint &from) {
    for (;;) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ssize_t n = ::recvfrom(fd(), buffer.data(), buffer.size(), MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&addr), &len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        from = fromSockaddr(addr);
        return static_cast<std::size_t>(n);
    }
}

std::optional<std::size_t> UdpSocket::receiveFrom(std::span<std::uint8_t> buffer, Endpoint &from,
                                                  std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto n = receiveFrom(buffer, from)) return n;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(left)) return std::nullopt;
    }
}

bool UdpSocket::waitReadable(std::chrono::milliseconds timeout) const {
    return waitFor(fd(), POLLIN, timeout);
}

bool UdpSocket::waitWritable(std::chrono::milliseconds timeout) const {
    return waitFor(fd(), POLLOUT, timeout);
}

bool waitAnyReadable(std::span<const UdpSocket *const> sockets, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    for (const UdpSocket *s : sockets) fds.push_back({s->fd(), POLLIN, 0});
    for (;;) {
        int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, timeout.count())));
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

ReceiveBatch::ReceiveBatch(std::size_t capacity, std::size_t datagramSize)
    : datagramSize_(datagramSize),
      storage_(capacity * datagramSize),
      headers_(capacity),
      vectors_(capacity),
      addresses_(capacity) {
    for (std::size_t i = 0; i < capacity; ++i) {
        vectors_[i] = {storage_.data() + i * datagramSize_, datagramSize_};
        headers_[i].msg_hdr.msg_iov = &vectors_[i];
        headers_[i].msg_hdr.msg_iovlen = 1;
    }
}

std::size_t ReceiveBatch::receive(UdpSocket &socket) {
    count_ = 0;
    for (std::size_t i = 0; i < headers_.size(); ++i) {
        headers_[i].msg_hdr.msg_name = &addresses_[i];
        headers_[i].msg_hdr.msg_namelen = sizeof addresses_[i];
        headers_[i].msg_hdr.msg_flags = 0;
        headers_[i].msg_len = 0;
    }
    for (;;) {
        int n = ::recvmmsg(socket.fd(), headers_.data(), static_cast<unsigned>(headers_.size()), MSG_DONTWAIT,
                           nullptr);
        if (n < 0 && errno == EINTR) continue;
        count_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        return count_;
    }
}

std::span<const std::uint8_t> ReceiveBatch::datagram(std::size_t i) const {
    const std::size_t n = std::min<std::size_t>(headers_[i].msg_len, datagramSize_);
    return {storage_.data() + i * datagramSize_, n};
}

Endpoint ReceiveBatch::from(std::size_t i) const {
    return fromSockaddr(addresses_[i]);
}

bool ReceiveBatch::truncated(std::size_t i) const {
    return (headers_[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
}

SendBatch::SendBatch(std::size_t capacity) : headers_(capacity), vectors_(2 * capacity) {}

void SendBatch::add(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    if (full()) return;
    iovec *v = &vectors_[2 * count_];
    v[0] = {const_cast<std::uint8_t *>(head.data()), head.size()};
    v[1] = {const_cast<std::uint8_t *>(body.data()), body.size()};
    mmsghdr &h = headers_[count_];
    h = {};
    h.msg_hdr.msg_iov = v;
    h.msg_hdr.msg_iovlen = body.empty() ? 1 : 2;
    ++count_;
}

std::size_t SendBatch::flush(UdpSocket &socket, const Endpoint &to, std::chrono::milliseconds timeout) {
    sockaddr_in addr = toSockaddr(to);
    for (std::size_t i = 0; i < count_; ++i) {
        headers_[i].msg_hdr.msg_name = &addr;
        headers_[i].msg_hdr.msg_namelen = sizeof addr;
    }
    std::size_t next = 0, delivered = 0;
    while (next < count_) {
        int n = ::sendmmsg(socket.fd(), headers_.data() + next, static_cast<unsigned>(count_ - next), 0);
        if (n > 0) {
            next += static_cast<std::size_t>(n);
            delivered += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!socket.waitWritable(timeout)) break;  // the send buffer stays full: give the rest up
        } else {
            ++next;  // this datagram cannot go (e.g. no route): skip it, send the others
        }
    }
    count_ = 0;
    return delivered;
}

}  // namespace orvyn::net
