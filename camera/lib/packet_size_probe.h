// The packet size a controller streams with: the largest that reaches it whole, found with GigE Vision
// test packets (SCPS0 written with the fire-test-packet and do-not-fragment bits; the camera sends one
// packet of that size with IP do-not-fragment set, or none when it does not fit its own MTU), bounded by
// the MTU of the library's interface. ORVYN_PACKET_SIZE overrides it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "lib/gvcp_client.h"
#include "lib/outcome.h"
#include "lib/settings.h"
#include "net/interfaces.h"

namespace orvyn::camera {

inline constexpr std::uint32_t kSmallestProbedSize = 576;  // every IPv4 path carries this whole
inline constexpr int kMaxProbeSteps = 16;                  // enough to find any size to the byte
// The sizes tried after the interface's MTU, largest first: the usual MTUs of a path.
inline constexpr std::uint32_t kCommonPathSizes[] = {9000, 8192, 4096, 1500, 1280, kSmallestProbedSize};

// The largest size from `upper` (at most 65535) down to kSmallestProbedSize that `fits` accepts:
// `upper` first (the usual answer), then each common path size below it until one fits; then one byte
// more (when that does not fit, the common size is the answer), else a bisection of at most
// kMaxProbeSteps sizes up to the next larger size that did not fit. A size counts as too large only
// when it failed twice, so one lost test packet does not shrink the result. 0 when not even the
// smallest size fits (a camera that sends no test packets).
std::uint32_t searchLargestPacketSize(std::uint32_t upper, const std::function<bool(std::uint32_t)> &fits);

// The largest packet size from the camera behind `client` (with control held) to this host's `local`
// interface, bounded by its MTU; 0 when no test packet comes. Leaves the stream channel closed.
std::uint32_t probePacketSize(GvcpClient &client, const net::InterfaceAddress &local);

// Writes the packet size the controller streams with to SCPS0 (do-not-fragment set): ORVYN_PACKET_SIZE
// when given, else what probePacketSize finds; when no test packet comes, the camera's own size stays.
Outcome settlePacketSize(GvcpClient &client, const net::InterfaceAddress &local, const Settings &settings);

}  // namespace orvyn::camera
