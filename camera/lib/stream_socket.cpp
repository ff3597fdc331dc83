// Stream sockets.
#include "lib/stream_socket.h"

#include "lib/log.h"
#include "lib/settings.h"
#include "net/ipv4.h"

namespace orvyn::camera {

// Binds the socket, joins the group when the local address is multicast, then sizes the receive
// buffer. A failed bind or join returns its error at once, so the caller gets either a socket that
// went through every step or a reason.
sys::Result<net::UdpSocket> openStreamSocket(net::Endpoint local, std::uint32_t interfaceIp,
                                             std::uint32_t source) {
    const bool multicast = net::isMulticast(local.ip);
    auto socket = net::UdpSocket::bind(local, {.reuseAddress = multicast});
    if (!socket) return socket;
    if (multicast) {
        // Only None fails the open: a join without the source filter is accepted too, and other
        // senders' packets can then reach the socket.
        const auto membership = socket->joinGroupFrom(local.ip, interfaceIp, source);
        if (membership == net::UdpSocket::Membership::None)
            return sys::Error{"cannot join " + formatIpv4(local.ip) + " on " + formatIpv4(interfaceIp)};
        logDebug(LogArea::Stream, "joined %s on %s for %s", formatIpv4(local.ip).c_str(),
                 formatIpv4(interfaceIp).c_str(),
                 membership == net::UdpSocket::Membership::SourceSpecific
                     ? ("the packets of " + formatIpv4(source) + " only").c_str()
                     : "any sender (no source-specific join here)");
    }
    socket->setReceiveBuffer(kStreamReceiveBufferBytes);
    return socket;
}

}  // namespace orvyn::camera
