// Finding the packet size that fits the path.
#include "lib/packet_size_probe.h"

#include <algorithm>
#include <array>
#include <vector>

#include "lib/log.h"
#include "protocol/gvsp_test_packet.h"
#include "protocol/registers.h"

namespace orvyn::camera {

namespace reg = protocol::reg;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kLargestSize = 65535;  // SCPS0 holds 16 bits
// How long a test packet may come after the camera acknowledged the write that fired it (it sends the
// packet first, so on one path it is there already): twice that write's round trip, at least this.
constexpr auto kLeastWait = 2ms;

}  // namespace

// Example with upper 1500 and a path of 1400: 1500 fails twice, the table is skipped down to 1280,
// which passes, and so does 1281. The bisection then tries 1390 (fits), 1445, 1417 and 1403 (too
// large), 1396 and 1399 (fit), 1401 (too large) and 1400 (fits), and 1400 is the answer.
std::uint32_t searchLargestPacketSize(std::uint32_t upper, const std::function<bool(std::uint32_t)> &fits) {
    // The second try runs only after a failed first, so a size that fits usually costs one test
    // packet and one that does not costs two full waits.
    auto passes = [&fits](std::uint32_t size) { return fits(size) || fits(size); };
    upper = std::min(upper, kLargestSize);
    if (upper < kSmallestProbedSize) return 0;
    if (passes(upper)) return upper;
    // From here on `bad` is a size that failed twice and `good` one that passed, with 0 for none
    // yet; the answer lies in good..bad-1.
    std::uint32_t bad = upper, good = 0;
    for (std::uint32_t size : kCommonPathSizes) {
        // Leaves out sizes above the interface's limit and the one that has just failed as
        // `upper`.
        if (size >= bad) continue;
        if (passes(size)) {
            good = size;
            break;
        }
        bad = size;
    }
    if (good == 0) return 0;
    // With neighbours such as 1280 and 1281 nothing lies between them, and good + 1 would be the
    // size already known to fail.
    if (bad - good == 1 || !passes(good + 1)) return good;
    ++good;
    // The widest gap is from 9001 to 65535, 56534 sizes; that is below 2^16, so 16 halvings close
    // it.
    for (int step = 0; step < kMaxProbeSteps && bad - good > 1; ++step) {
        // The gap is at least 2 here, so `middle` lies strictly between the two and each step
        // narrows it.
        const std::uint32_t middle = good + (bad - good) / 2;
        if (passes(middle))
            good = middle;
        else
            bad = middle;
    }
    return good;
}

std::uint32_t probePacketSize(GvcpClient &client, const net::InterfaceAddress &local) {
    // Port 0 lets the system choose a free port; the one it chose is read back below for the
    // camera.
    auto socket = UdpSocket::bind({local.address, 0});
    if (!socket) {
        logError(LogArea::Control, "packet size: no socket on %s: %s", formatIpv4(local.address).c_str(),
                 socket.error().text.c_str());
        return 0;
    }
    // The camera must know this socket's address and port before the first test packet is fired,
    // or nothing would arrive here.
    const std::array<protocol::RegisterWrite, 2> open{
        {{reg::SCDA0, local.address}, {reg::SCP0, socket->local().port}}};
    if (!client.writeRegisters(open)) return 0;

    const auto timeout = client.defaultAttempts().timeout;
    // 65536 bytes, more than the largest size that can be asked for, so no test packet is cut
    // short.
    std::vector<std::uint8_t> buffer(0x10000);
    int sent = 0;
    // One try of one size: fire, then listen. A failed register write counts as a size that does
    // not fit, the same as silence.
    auto fits = [&](std::uint32_t size) {
        ++sent;
        const auto start = Clock::now();
        const std::uint32_t fire = reg::SCPS_FIRE_TEST_PACKET | reg::SCPS_DO_NOT_FRAGMENT | size;
        if (!client.writeRegister(reg::SCPS0, fire)) return false;
        const auto acked = Clock::now();
        // An acknowledgement after 3 ms gives a wait of 6 ms, one after 0.4 ms the least wait of 2
        // ms. std::clamp needs a timeout no shorter than kLeastWait.
        const auto wait = std::clamp<Clock::duration>(2 * (acked - start), kLeastWait, timeout);
        Endpoint from;
        // The end of the wait is fixed before the loop, so stray datagrams are passed over without
        // prolonging it.
        while (auto n = socket->receiveFrom(buffer, from, acked + wait)) {
            // A late packet of an earlier size is not this one's answer.
            if (from.ip == client.camera().ip &&
                protocol::isGvspTestPacket(std::span(buffer).first(std::min(*n, buffer.size())), size))
                return true;
        }
        return false;
    };
    const auto start = Clock::now();
    // A negative MTU becomes 0, which the search answers with 0 without firing a packet.
    const std::uint32_t upper = static_cast<std::uint32_t>(std::clamp(local.mtu, 0, 65535));
    const std::uint32_t size = searchLargestPacketSize(upper, fits);
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // Runs whether or not a size was found, so the stream port set above does not stay in the
    // camera.
    client.writeRegister(reg::SCP0, 0);
    if (size == 0)
        logWarn(LogArea::Control, "packet size: no test packet from %s came to %s within %d tries (%.1f ms)",
                formatIpv4(client.camera().ip).c_str(), local.name.c_str(), sent, took);
    else
        logInfo(LogArea::Control,
                "packet size: %u bytes reach %s on %s whole (MTU %d; %d test packets asked for, %.1f ms)",
                size, formatIpv4(local.address).c_str(), local.name.c_str(), local.mtu, sent, took);
    return size;
}

Outcome settlePacketSize(GvcpClient &client, const net::InterfaceAddress &local, const Settings &settings) {
    std::uint32_t size = settings.packetSize.value_or(0);
    if (size == 0) size = probePacketSize(client, local);
    if (size == 0) return Outcome::Ok;  // a camera without test packets keeps its own size
    // Only a warning: the configured size is still written, and the camera may accept it.
    if (settings.packetSize && static_cast<int>(size) > local.mtu)
        logWarn(LogArea::Control,
                "ORVYN_PACKET_SIZE=%u is larger than the MTU %d of %s: such packets cannot come whole", size,
                local.mtu, local.name.c_str());
    // Written without the fire bit. After a search this also replaces the last size tried, which
    // may be one that failed.
    const auto written = client.writeRegister(reg::SCPS0, reg::SCPS_DO_NOT_FRAGMENT | size);
    // AccessDenied is left to outcomeOf below: it speaks of who may write, not of the size, so
    // advice to set a smaller one would mislead.
    if (written.kind == GvcpResult::Kind::Refused && written.status != protocol::GvcpStatus::AccessDenied) {
        // A camera refuses a size it cannot send whole (above its own MTU): the setting is wrong.
        logError(LogArea::Control, "camera %s refuses packets of %u bytes%s: %s; set a smaller size",
                 formatIpv4(client.camera().ip).c_str(), size,
                 settings.packetSize ? " (ORVYN_PACKET_SIZE)" : "", describe(written.status));
        return Outcome::CameraError;
    }
    return outcomeOf(written);
}

}  // namespace orvyn::camera
