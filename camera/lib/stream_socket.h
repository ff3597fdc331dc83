// The socket a stream is received on, set up the same way for a controller and a virtual device.
#pragma once

#include <cstdint>

#include "net/udp_socket.h"
#include "sys/result.h"

namespace orvyn::camera {

// Asked for on every stream socket; a whole 1920 x 1200 RGB8 frame and more fits, so a receiver that
// is late by a frame loses nothing. Without the privilege to force it the kernel's cap applies.
inline constexpr int kStreamReceiveBufferBytes = 64 << 20;

// A socket bound to `local` with that receive buffer. A multicast address is bound itself, shared with
// the other receivers on this host (SO_REUSEADDR), and joined on `interfaceIp` for datagrams from
// `source` (the camera) only where the kernel allows, so it drops other senders itself; any other
// address is bound as it is. Port 0 lets the kernel pick. The error says which step failed.
sys::Result<net::UdpSocket> openStreamSocket(net::Endpoint local, std::uint32_t interfaceIp,
                                             std::uint32_t source);

}  // namespace orvyn::camera
