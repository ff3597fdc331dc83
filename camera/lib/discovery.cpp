// Camera discovery on the library's interface.
#include "lib/discovery.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "lib/log.h"
#include "protocol/registers.h"

namespace orvyn::camera {

using namespace protocol;
using Clock = std::chrono::steady_clock;

std::optional<std::uint32_t> broadcastAddressFor(std::uint32_t interfaceIp) {
    if (net::isLoopback(interfaceIp)) return 0x7FFFFFFF;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::uint32_t> found;
    for (auto *ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_broadaddr) continue;
        auto *a = reinterpret_cast<sockaddr_in *>(ifa->ifa_addr);
        if (ntohl(a->sin_addr.s_addr) != interfaceIp) continue;
        found = ntohl(reinterpret_cast<sockaddr_in *>(ifa->ifa_broadaddr)->sin_addr.s_addr);
        break;
    }
    ::freeifaddrs(list);
    return found;
}

GvcpResult probeCamera(GvcpClient &client, CameraProbe &p, Attempts attempts) {
    const std::array<std::uint32_t, 8> addresses{
        reg::DEVICE_ID, reg::CAMERA_ID,     reg::FIRMWARE_VERSION,  reg::FIRMWARE_STATE,
        reg::CCP,       reg::PERSISTENT_IP, reg::PERSISTENT_SUBNET, reg::FIRMWARE_UPLOAD_MS};
    std::array<std::uint32_t, 8> v{};
    auto r = client.readRegisters(addresses, v, attempts);
    if (r) p = CameraProbe{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    return r;
}

namespace {

// Runs discovery; `wanted` decides for each probed camera whether the search is over.
template <class Wanted>
std::vector<DiscoveredCamera> discover(const Settings &settings, Wanted &&wanted, bool stopAtFirst) {
    std::vector<DiscoveredCamera> found;
    auto broadcast = broadcastAddressFor(settings.interfaceIp);
    auto socket = UdpSocket::bind({settings.interfaceIp, 0}, {.broadcast = true});
    if (!broadcast || !socket) {
        logError(LogArea::Discovery, "discovery: no socket or broadcast address on %s",
                 formatIpv4(settings.interfaceIp).c_str());
        return found;
    }
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> cmd{};
    const std::uint16_t reqId = 0xFFFF;
    auto n = encodeDiscoveryCmd(reqId, cmd);
    const Endpoint target{*broadcast, settings.gvcpPort};
    // Probing waits at most half a control timeout per camera, once: a camera that answers discovery
    // but not READREG must not hold up the search.
    const Attempts probeAttempts{1, std::max(settings.timeout / 2, std::chrono::milliseconds(10))};

    const auto start = Clock::now();
    const auto deadline = start + settings.discoveryWindow();
    const auto resendAt = start + settings.discoveryWindow() / 2;
    bool resent = false;
    socket->sendTo(std::span(cmd).first(n), target);
    std::vector<Endpoint> seen;
    std::array<std::uint8_t, 1500> buffer{};
    for (;;) {
        auto now = Clock::now();
        if (now >= deadline) break;
        auto waitUntil = resent ? deadline : resendAt;
        Endpoint from;
        auto got = socket->receiveFrom(buffer, from, waitUntil);
        if (!got) {
            if (!resent && Clock::now() >= resendAt) {
                socket->sendTo(std::span(cmd).first(n), target);  // a lost datagram gets one more chance
                resent = true;
            }
            continue;
        }
        if (*got > buffer.size()) continue;
        auto ack = decodeAck(std::span(buffer).first(*got));
        if (!ack || !ackMatches(ack->header, static_cast<std::uint16_t>(GvcpCode::DiscoveryCmd), reqId) ||
            ack->header.status != 0)
            continue;
        auto info = decodeDiscoveryInfo(ack->payload);
        if (!info) continue;
        if (std::find(seen.begin(), seen.end(), from) != seen.end()) continue;
        seen.push_back(from);

        DiscoveredCamera cam{from, *info, {}, GvcpClient::connect(settings, from)};
        if (!cam.client) continue;
        if (!probeCamera(*cam.client, cam.probe, probeAttempts)) {
            logWarn(LogArea::Discovery, "discovery: %s:%u answered but not our registers; skipped",
                    formatIpv4(from.ip).c_str(), from.port);
            continue;
        }
        bool match = wanted(cam);
        if (match) found.push_back(std::move(cam));
        if (match && stopAtFirst) break;
    }
    return found;
}

}  // namespace

std::optional<DiscoveredCamera> findCamera(const Settings &settings, const CameraQuery &query) {
    auto found = discover(
        settings,
        [&](const DiscoveredCamera &c) {
            return query.by == CameraQuery::By::DeviceId ? c.probe.deviceId == query.number
                                                         : c.probe.cameraId == query.number;
        },
        true);
    if (found.empty()) {
        logInfo(LogArea::Discovery, "no camera with %s %u answers on port %u",
                query.by == CameraQuery::By::DeviceId ? "device ID" : "camera ID", query.number,
                settings.gvcpPort);
        return std::nullopt;
    }
    return std::move(found.front());
}

std::vector<DiscoveredCamera> discoverAll(const Settings &settings) {
    return discover(
        settings, [](const DiscoveredCamera &) { return true; }, false);
}

}  // namespace orvyn::camera
