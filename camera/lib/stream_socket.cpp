// Stream sockets.
#include "lib/stream_socket.h"

#include "lib/settings.h"
#include "net/ipv4.h"

namespace orvyn::camera {

std::optional<net::UdpSocket> openStreamSocket(net::Endpoint local, std::uint32_t interfaceIp,
                                               std::string &error) {
    const bool multicast = net::isMulticast(local.ip);
    auto socket = net::UdpSocket::bind(local, {.reuseAddress = multicast}, &error);
    if (!socket) return std::nullopt;
    if (multicast && !socket->joinGroup(local.ip, interfaceIp)) {
        error = "cannot join " + formatIpv4(local.ip) + " on " + formatIpv4(interfaceIp);
        return std::nullopt;
    }
    socket->setReceiveBuffer(kStreamReceiveBufferBytes);
    return socket;
}

}  // namespace orvyn::camera
