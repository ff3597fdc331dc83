// How a stream is read: from a packet ring where the process may open one, or from its UDP socket.
#pragma once

#include <optional>
#include <string_view>

namespace orvyn::camera {

enum class ReceivePath {
    Auto,    // the ring when it can be set up (CAP_NET_RAW), else the socket
    Ring,    // the same, but a ring that cannot be set up is warned about
    Socket,  // the socket only
};

// "auto", "ring" or "socket"; nothing for any other text.
constexpr std::optional<ReceivePath> parseReceivePath(std::string_view text) {
    if (text == "auto") return ReceivePath::Auto;
    if (text == "ring") return ReceivePath::Ring;
    if (text == "socket") return ReceivePath::Socket;
    return std::nullopt;
}

}  // namespace orvyn::camera
