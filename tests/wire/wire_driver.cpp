// orvyn-wire-driver: walks the camera library through every kind of exchange with one camera, so a
// capture of the traffic holds each GVCP command (and, with --frames, a stream with resends).
// The library's settings come from the environment (ORVYN_INTERFACE, ORVYN_GVCP_PORT, ...).
// Prints one "step NAME ok|failed ..." line per step, and one "expect-error ACK STATUS" line for each
// refusal it provokes on purpose, so the capture check knows which error acks are meant.
// Exit status 0 when every step did what it should.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/gvcp_client.h"
#include "lib/settings.h"
#include "orvyn_api.h"
#include "protocol/pixel_format.h"
#include "protocol/registers.h"

namespace reg = orvyn::protocol::reg;
using orvyn::camera::GvcpClient;
using orvyn::camera::GvcpResult;
using orvyn::protocol::GvcpStatus;
using Clock = std::chrono::steady_clock;

namespace {

// Goes from true to false and never back, so one failed step decides the exit status even though
// later steps still run.
bool allOk = true;

// Hands `ok` back so that callers can nest the steps that depend on this one. The flush puts each
// line out at once, even into a pipe, so the output shows how far a run got if a later step hangs.
bool step(const char *name, bool ok, const std::string &detail = {}) {
    std::printf("step %s %s%s%s\n", name, ok ? "ok" : "failed", detail.empty() ? "" : " ", detail.c_str());
    std::fflush(stdout);
    if (!ok) allOk = false;
    return ok;
}

bool stepStatus(const char *name, int status) {
    return step(name, status == STATUS_SUCCESS, "status=" + std::to_string(status));
}

// Called before the request it announces. It only prints; whether the refusal really came is
// judged by the step that follows.
void expectError(const char *ack, GvcpStatus status) {
    std::printf("expect-error %s 0x%04X\n", ack, static_cast<unsigned>(status));
    std::fflush(stdout);
}

// Both the kind and the code must match, so a request that failed in another way does not pass as
// the intended refusal.
bool refusedWith(const GvcpResult &r, GvcpStatus status) {
    return r.kind == GvcpResult::Kind::Refused && r.status == status;
}

// Cuts a fixed-size string register at its first NUL. A register filled to the last byte has none;
// find then gives npos and substr keeps everything.
std::string text(const std::vector<std::uint8_t> &bytes) {
    std::string s(bytes.begin(), bytes.end());
    return s.substr(0, s.find('\0'));
}

struct Options {
    std::uint32_t deviceId = 1001;
    std::string cameraIp;
    int frames = 0;     // 0: no stream
    int holdMs = 1600;  // how long the camera stays open before the stream, for heartbeats
    // Limits the wait for all frames together, not for each one.
    int frameTimeoutMs = 20000;
};

// Takes arguments as key and value pairs; an unknown key ends in the usage message. The device ID
// may be decimal or 0x hex, since strtoul gets base 0.
std::optional<Options> parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i], value = argv[i + 1];
        if (key == "--device-id")
            o.deviceId = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
        else if (key == "--camera-ip")
            o.cameraIp = value;
        else if (key == "--frames")
            o.frames = std::atoi(value.c_str());
        else if (key == "--hold-ms")
            o.holdMs = std::atoi(value.c_str());
        else if (key == "--frame-timeout-ms")
            o.frameTimeoutMs = std::atoi(value.c_str());
        else
            return std::nullopt;
    }
    // Complete pairs plus the program name make argc odd. A lone "--frames" gives argc 2: the loop
    // never sees it, and this test rejects it.
    if (argc % 2 == 0 || o.cameraIp.empty()) return std::nullopt;
    return o;
}

// Device info and the multicast settings through the C API: discovery, READREG, WRITEREG.
void deviceAndMulticast(std::uint32_t selector, const Options &o) {
    DeviceInfo info{};
    if (stepStatus("device-info", cameraDeviceQuery(selector, DEVICE_QUERY_GET_INFO, &info, sizeof info))) {
        char ip[16];
        std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", info.currentIp[0], info.currentIp[1], info.currentIp[2],
                      info.currentIp[3]);
        step("device-info-address", ip == o.cameraIp && info.deviceId == o.deviceId, std::string("ip=") + ip);
    }
    int support = 0;
    stepStatus("multicast-support", cameraMulticastControl(selector, MC_GET_MULTICAST_SUPPORT, &support, 4));
    std::array<std::uint8_t, 4> group{239, 255, 77, 9};
    stepStatus("multicast-set-ip", cameraMulticastControl(selector, MC_SET_MULTICAST_IP, group.data(), 4));
    std::array<std::uint8_t, 4> readBack{};
    if (stepStatus("multicast-get-ip",
                   cameraMulticastControl(selector, MC_GET_MULTICAST_IP, readBack.data(), 4)))
        step("multicast-ip-kept", readBack == group);
    int enabled = 0;
    stepStatus("multicast-set-enabled",
               cameraMulticastControl(selector, MC_SET_MULTICAST_ENABLED, &enabled, 4));
    // Set to a value other than the expected 0, so a query that succeeds without writing its
    // result cannot pass the check below.
    enabled = -1;
    if (stepStatus("multicast-get-enabled",
                   cameraMulticastControl(selector, MC_GET_MULTICAST_ENABLED, &enabled, 4)))
        step("multicast-enabled-kept", enabled == 0);
}

// Memory access with the library's control client: the XML through the First URL, reads and writes
// of string registers, concatenated register access, and two refusals on purpose.
void memoryAccess(const Options &o) {
    auto settings = orvyn::camera::Settings::fromEnvironment();
    in_addr a{};
    ::inet_pton(AF_INET, o.cameraIp.c_str(), &a);
    // inet_pton stores the address in network byte order; the client is given it in host order.
    auto client = GvcpClient::connect(settings, {ntohl(a.s_addr), settings.gvcpPort});
    if (!step("control-client", client != nullptr)) return;

    std::vector<std::uint8_t> url(512);
    if (step("read-first-url", static_cast<bool>(client->readMemory(reg::FIRST_URL, url)))) {
        std::smatch m;
        std::string u = text(url);
        // Local:<name>;<hex address>;<hex length>
        if (step("first-url-form",
                 std::regex_match(
                     u, m, std::regex("Local:[^;]+\\.xml;(?:0x)?([0-9A-Fa-f]+);(?:0x)?([0-9A-Fa-f]+)")),
                 u)) {
            // The pattern leaves an optional 0x outside the captured groups, so both numbers are
            // bare hex digits and need base 16.
            auto address = static_cast<std::uint32_t>(std::stoul(m[1], nullptr, 16));
            auto length = static_cast<std::size_t>(std::stoul(m[2], nullptr, 16));
            // GVCP reads memory in multiples of 4 bytes, so the length is rounded up: 1001 becomes
            // (1001 + 3) / 4 * 4 = 1004.
            std::vector<std::uint8_t> xml((length + 3) / 4 * 4);
            if (step("read-xml", static_cast<bool>(client->readMemory(address, xml)))) {
                // Drops the bytes added by the rounding, so only the length the URL states is
                // searched.
                std::string x(xml.begin(), xml.begin() + static_cast<long>(length));
                step("xml-content",
                     x.rfind("<?xml", 0) == 0 && x.find("<RegisterDescription") != std::string::npos &&
                         x.find("</RegisterDescription>") != std::string::npos,
                     "bytes=" + std::to_string(length));
            }
        }
    }

    std::vector<std::uint8_t> vendor(32);
    if (step("read-vendor", static_cast<bool>(client->readMemory(reg::MANUFACTURER_NAME, vendor))))
        step("vendor-text", text(vendor) == "Orvyn", text(vendor));

    const std::array<std::uint32_t, 3> addresses{reg::SENSOR_WIDTH, reg::SENSOR_HEIGHT, reg::PIXEL_FORMAT};
    std::array<std::uint32_t, 3> values{};
    // Values arrive in the order of the addresses, so index 2 is the pixel format.
    if (step("read-registers", static_cast<bool>(client->readRegisters(addresses, values))))
        step("pixel-format", values[2] == orvyn::protocol::PIXEL_FORMAT_RGB8);

    std::vector<std::uint8_t> word(4);
    expectError("READMEM_ACK", GvcpStatus::InvalidAddress);
    step("read-unmapped-refused",
         refusedWith(client->readMemory(0x00F00000, word), GvcpStatus::InvalidAddress));

    // The 10 characters leave 6 zero bytes, which end the text when it is read back, and 16 bytes
    // keep the write a multiple of 4.
    std::array<std::uint8_t, 16> name{};
    std::memcpy(name.data(), "wire-check", 10);
    // Must come before take-control: this client has not yet written CCP, and the refusal depends
    // on that.
    expectError("WRITEMEM_ACK", GvcpStatus::AccessDenied);
    step("write-without-control-refused",
         refusedWith(client->writeMemory(reg::USER_NAME, name), GvcpStatus::AccessDenied));

    // The writes below need control, so a failure here ends the walk instead of adding a failed
    // step for each of them.
    if (!step("take-control", static_cast<bool>(client->writeRegister(reg::CCP, reg::CCP_CONTROL)))) return;
    step("write-user-name", static_cast<bool>(client->writeMemory(reg::USER_NAME, name)));
    std::vector<std::uint8_t> back(16);
    if (step("read-user-name", static_cast<bool>(client->readMemory(reg::USER_NAME, back))))
        step("user-name-kept", text(back) == "wire-check", text(back));
    // Two registers in one call, so the capture also holds a write command that carries more than
    // one address and value pair.
    const std::array<orvyn::protocol::RegisterWrite, 2> writes{
        {{reg::HEARTBEAT_TIMEOUT, 2000}, {reg::SCPD0, 0}}};
    step("write-registers", static_cast<bool>(client->writeRegisters(writes)));
    // Gives control back before openAndStream, whose cameraOpen needs it for the library's own
    // connection.
    step("release-control", static_cast<bool>(client->writeRegister(reg::CCP, 0)));
}

// Open (control and heartbeat), an optional stream of `frames` frames, close.
void openAndStream(std::uint32_t selector, const Options &o) {
    // Goes in as the selector and comes back from cameraOpen as the handle that the later calls
    // use.
    std::uint32_t handle = selector;
    if (!stepStatus("open", cameraOpen(&handle, nullptr))) return;
    SensorInfo sensor{};
    stepStatus("sensor-info", cameraReadSensorInfo(handle, &sensor));
    // Held open past a few heartbeats.
    std::this_thread::sleep_for(std::chrono::milliseconds(o.holdMs));

    if (o.frames > 0) {
        // Stays null until the allocation succeeds, which is how the release further down knows
        // whether there is anything to free.
        char *memory = nullptr;
        int memoryId = 0;
        const int w = static_cast<int>(sensor.maxWidth), h = static_cast<int>(sensor.maxHeight);
        // Each step runs only if the one before it succeeded. If color-mode fails, start-live is
        // skipped and no stop is sent, but the buffer is still released and the camera closed.
        if (stepStatus("allocate", cameraAllocateBuffer(handle, w, h, 24, &memory, &memoryId)) &&
            stepStatus("activate", cameraActivateBuffer(handle, memory, memoryId)) &&
            stepStatus("color-mode", cameraSetColorMode(handle, COLOR_MODE_RGB24)) &&
            stepStatus("start-live", cameraStartLive(handle, 1))) {
            StreamStats stats{};
            const auto deadline = Clock::now() + std::chrono::milliseconds(o.frameTimeoutMs);
            // Polls every 10 ms until enough frames are complete or the time is up. The picture
            // itself is not looked at; progress is read from the stream counters.
            while (Clock::now() < deadline) {
                char *current = nullptr;
                cameraCurrentBuffer(handle, &current);
                if (cameraGetStreamStats(handle, &stats, sizeof stats) == STATUS_SUCCESS &&
                    stats.framesComplete >= static_cast<std::uint64_t>(o.frames))
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // Judged by the last counters read, not by how the loop ended, so a timeout shows up
            // as too few complete frames.
            step("frames", stats.framesComplete >= static_cast<std::uint64_t>(o.frames),
                 "complete=" + std::to_string(stats.framesComplete) +
                     " resent=" + std::to_string(stats.packetsResent));
            // At least one packet must have been resent, so a run with --frames needs a path that
            // loses packets; a stream without loss fails this step.
            step("resends", stats.packetsResent > 0, "resent=" + std::to_string(stats.packetsResent));
            stepStatus("stop-live", cameraStopLive(handle, 1));
        }
        if (memory) cameraReleaseBuffer(handle, memory, memoryId);
    }
    // Reached whenever the open succeeded, whatever failed in between.
    stepStatus("close", cameraClose(handle));
}

}  // namespace

// Exit status 2 means the arguments were not understood and no camera was contacted; 1 means that
// at least one step failed.
int main(int argc, char **argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: orvyn-wire-driver --camera-ip A.B.C.D [--device-id N] [--frames N] "
                     "[--hold-ms MS] [--frame-timeout-ms MS]\n");
        return 2;
    }
    // The flag marks the number as a device ID; without it, the API takes the number as a camera
    // ID.
    const std::uint32_t selector = options->deviceId | SELECT_BY_DEVICE_ID;
    deviceAndMulticast(selector, *options);
    // Runs between the other two because it takes and releases control on a connection of its own,
    // which must be over before the camera is opened.
    memoryAccess(*options);
    openAndStream(selector, *options);
    return allOk ? 0 : 1;
}
