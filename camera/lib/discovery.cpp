// Camera discovery on the library's interfaces.
#include "lib/discovery.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "lib/log.h"
#include "protocol/registers.h"

namespace orvyn::camera {

using namespace protocol;
using Clock = std::chrono::steady_clock;

// The order is the sending order, with the limited broadcast first and at most one more target. An
// interface on a /24 subnet gives two targets, one on a /32 gives one.
std::vector<Endpoint> discoveryTargets(const net::InterfaceAddress &local, std::uint16_t gvcpPort) {
    std::vector<Endpoint> targets{{0xFFFFFFFF, gvcpPort}};
    const std::uint32_t broadcast = local.broadcast();
    // With a one-address subnet the broadcast address is the interface's own, so the datagram
    // would only go to this host. The second test keeps the same destination from being listed
    // twice.
    if (broadcast != local.address && broadcast != 0xFFFFFFFF) targets.push_back({broadcast, gvcpPort});
    return targets;
}

// Fills `p` only when the read succeeded, so a failed probe leaves the caller's values as they
// were.
GvcpResult probeCamera(GvcpClient &client, CameraProbe &p, Attempts attempts) {
    const std::array<std::uint32_t, 3> addresses{reg::CCP, reg::PERSISTENT_IP, reg::PERSISTENT_SUBNET};
    std::array<std::uint32_t, 3> v{};
    auto r = client.readRegisters(addresses, v, attempts);
    // The values come back in the order of `addresses`, which is also the field order of
    // CameraProbe. A register added or moved in one place must follow in the other.
    if (r) p = CameraProbe{v[0], v[1], v[2]};
    return r;
}

namespace {

// One interface's discovery socket.
struct Listener {
    // Kept beside the socket because an answer is tied to the interface it came in on: the
    // camera's own client is connected from this address.
    net::InterfaceAddress local;
    UdpSocket socket;
};

// After the first match of a search that stops there, answers already on their way still get this long,
// so that a second camera with the same number shows up in the log.
constexpr auto kClashGrace = std::chrono::milliseconds(3);

// Runs discovery; `wanted` decides for each probed camera whether the search is over.
template <class Wanted>
std::vector<DiscoveredCamera> discover(const Settings &settings, Wanted &&wanted, bool stopAtFirst) {
    std::vector<DiscoveredCamera> found;
    std::vector<Listener> listeners;
    for (const auto &local : settings.localInterfaces()) {
        // Port 0 lets the system pick a free port. Without the broadcast option the system refuses
        // datagrams to a broadcast address.
        auto socket = UdpSocket::bind({local.address, 0}, {.broadcast = true});
        if (!socket) {
            logError(LogArea::Discovery, "discovery: no socket on %s (%s)", formatIpv4(local.address).c_str(),
                     local.name.c_str());
            // An interface that gives no socket is left out, and the search goes on with the
            // others.
            continue;
        }
        listeners.push_back({local, std::move(*socket)});
    }
    if (listeners.empty()) return found;
    std::vector<const UdpSocket *> sockets;
    // The pointers lead into `listeners`, so they are taken only once it is complete: a later
    // push_back could move its elements and leave them dangling.
    for (const auto &l : listeners) sockets.push_back(&l.socket);

    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> cmd{};
    // Both rounds carry the same request id, so a late answer to the first round still matches
    // after the second went out.
    const std::uint16_t reqId = 0xFFFF;
    auto n = encodeDiscoveryCmd(reqId, cmd);
    auto sendAll = [&] {
        for (auto &l : listeners)
            for (const Endpoint &to : discoveryTargets(l.local, settings.gvcpPort))
                l.socket.sendTo(std::span(cmd).first(n), to);
    };
    // Probing waits at most half a control timeout per camera, once: a camera that answers discovery
    // but not READREG must not hold up the search.
    const Attempts probeAttempts{1, std::max(settings.timeout / 2, std::chrono::milliseconds(10))};

    const auto start = Clock::now();
    // The deadline can move forward when a match is found, while the resend time stays fixed. A
    // window of 200 ms would put the second round at 100 ms.
    auto deadline = start + settings.discoveryWindow();
    const auto resendAt = start + settings.discoveryWindow() / 2;
    bool resent = false;
    sendAll();
    std::vector<Endpoint> seen;
    CameraIdentifier identifier(settings);
    std::array<std::uint8_t, 1500> buffer{};
    for (bool done = false; !done;) {
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (!resent && now >= resendAt) {
            sendAll();  // a lost datagram gets one more chance
            resent = true;
        }
        const auto waitUntil = resent ? deadline : resendAt;
        // Rounded up, because 0.4 ms cut to 0 would make the loop spin without waiting until the
        // time is reached.
        if (!net::waitAnyReadable(sockets, std::chrono::ceil<std::chrono::milliseconds>(waitUntil - now)))
            continue;
        for (auto &listener : listeners) {
            Endpoint from;
            // Reads on until the socket has nothing more, since one wake-up may stand for several
            // answers. Each `continue` below drops one datagram and goes on to the next.
            while (!done) {
                auto got = listener.socket.receiveFrom(buffer, from);
                if (!got) break;
                // A reported length above the buffer's size would make first() below reach past
                // its end.
                if (*got > buffer.size()) continue;
                auto ack = decodeAck(std::span(buffer).first(*got));
                if (!ack ||
                    !ackMatches(ack->header, static_cast<std::uint16_t>(GvcpCode::DiscoveryCmd), reqId) ||
                    ack->header.status != 0)
                    continue;
                auto info = decodeDiscoveryInfo(ack->payload);
                if (!info) continue;
                // One camera can answer both targets in both rounds, up to four times, and is
                // handled once per address and port. It is noted before the probe, so a camera
                // that fails the probe does not cost another wait with its next answer.
                if (std::find(seen.begin(), seen.end(), from) != seen.end()) continue;
                seen.push_back(from);

                // The values follow the field order of DiscoveredCamera. Probe and identity stay
                // empty here and are filled below through the client just made.
                DiscoveredCamera cam{
                    from,          *info, {}, {}, GvcpClient::connect(settings, from, listener.local.address),
                    listener.local};
                if (!cam.client) continue;
                if (!probeCamera(*cam.client, cam.probe, probeAttempts)) {
                    logWarn(LogArea::Discovery, "discovery: %s:%u answered but not our registers; skipped",
                            formatIpv4(from.ip).c_str(), from.port);
                    continue;
                }
                // Must come before `wanted`, which for findCamera compares the device or camera ID
                // set here.
                cam.identity = identifier.identify(*cam.client, cam.info);
                bool match = wanted(cam);
                // This moves `cam` away, client included, so the lines below may use only `match`
                // and `found`.
                if (match) found.push_back(std::move(cam));
                if (match && stopAtFirst) {
                    // Two matches are enough for findCamera to name both in its warning, so
                    // nothing further is read.
                    if (found.size() > 1) done = true;
                    // The minimum can only bring the deadline nearer; a match close to the end of
                    // the window does not extend it.
                    deadline = std::min(deadline, Clock::now() + kClashGrace);
                }
            }
        }
    }
    return found;
}

}  // namespace

std::optional<DiscoveredCamera> findCamera(const Settings &settings, const CameraQuery &query) {
    // The lambda sees each camera after its probe and identification, and `true` ends the search
    // early once one matches.
    auto found = discover(
        settings,
        [&](const DiscoveredCamera &c) {
            return query.by == CameraQuery::By::DeviceId ? c.identity.deviceId == query.number
                                                         : c.identity.cameraId == query.number;
        },
        true);
    const char *kind = query.by == CameraQuery::By::DeviceId ? "device ID" : "camera ID";
    if (found.empty()) {
        logInfo(LogArea::Discovery, "no camera with %s %u answers on port %u", kind, query.number,
                settings.gvcpPort);
        return std::nullopt;
    }
    if (found.size() > 1)
        logWarn(
            LogArea::Discovery,
            "discovery: %s %u answers from %s:%u and from %s:%u; each call reaches whichever answers first "
            "(now %s:%u): give the cameras numbers of their own",
            kind, query.number, formatIpv4(found[0].endpoint.ip).c_str(), found[0].endpoint.port,
            formatIpv4(found[1].endpoint.ip).c_str(), found[1].endpoint.port,
            formatIpv4(found[0].endpoint.ip).c_str(), found[0].endpoint.port);
    // Moved out because a DiscoveredCamera owns its client through a unique_ptr and cannot be
    // copied. The front element is the match that was found first.
    return std::move(found.front());
}

// Accepts each probed camera and does not stop early, so a call lasts the whole discovery window
// unless no interface gave a socket.
std::vector<DiscoveredCamera> discoverAll(const Settings &settings) {
    auto all = discover(
        settings, [](const DiscoveredCamera &) { return true; }, false);
    // Compares each pair once, so three cameras sharing an ID give three warnings. Device ID 0 is
    // not compared, and cameras that clash stay in the result.
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (all[i].identity.deviceId != 0 && all[i].identity.deviceId == all[j].identity.deviceId)
                logWarn(LogArea::Discovery, "discovery: device ID %u answers from %s:%u and from %s:%u",
                        all[i].identity.deviceId, formatIpv4(all[i].endpoint.ip).c_str(),
                        all[i].endpoint.port, formatIpv4(all[j].endpoint.ip).c_str(), all[j].endpoint.port);
    return all;
}

}  // namespace orvyn::camera
