// GVCP commands as the emulated camera receives them: a sequence of datagrams from a few peers, with
// the clock moving between them, through the camera's GVCP handling and register logic. Every answer
// must be a sound ack of the command it answers, and every saved state file must load back whole.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "emulator/camera_options.h"
#include "emulator/emulated_camera.h"
#include "emulator/gvcp_server.h"
#include "emulator/persistent_state.h"
#include "fuzz_records.h"
#include "protocol/gvcp.h"

using namespace orvyn::emulator;
using namespace orvyn::protocol;

namespace {

// Four programs on two hosts; the op byte's low two bits pick the sender.
const Peer kPeers[4] = {{0x7F000001, 40000}, {0x7F000001, 40001}, {0x7F000002, 40000}, {0x7F0000FE, 3956}};

const std::string &statePath() {
    static const std::string path = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvyn-fuzz-camera-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        static std::string dir = tmpl;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return tmpl + "/state.json";
    }();
    return path;
}

CameraOptions fuzzOptions() {
    CameraOptions o;
    o.heartbeatMs = 1000;
    o.uploadMs = 200;
    o.width = 64;
    o.height = 32;
    o.packetSize = 1400;
    o.statePath = statePath();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const CameraOptions options = fuzzOptions();
    // The camera saves as orvyn-camera does; what it saves must load back without a problem.
    auto persist = [](const PersistentSettings &s) {
        const auto saved = saveSettings(options.statePath, s);
        ORVYN_FUZZ_CHECK(saved);
        const LoadResult back = loadSettings(options.statePath);
        ORVYN_FUZZ_CHECK(back.problem.empty());
        ORVYN_FUZZ_CHECK(back.settings.cameraId == s.cameraId);
        // A user name keeps its UTF-8; other bytes are left out of the file.
        using nlohmann::json;
        const auto utf8 = json::parse(json(s.userName).dump(-1, ' ', false, json::error_handler_t::ignore));
        ORVYN_FUZZ_CHECK(back.settings.userName == utf8.get<std::string>());
        ORVYN_FUZZ_CHECK(back.settings.multicastIp == s.multicastIp);
        return orvyn::sys::Status(orvyn::sys::Done{});
    };
    EmulatedCamera camera(options, PersistentSettings{}, persist);
    GvcpServer server(camera, options);

    auto now = Clock::time_point{} + std::chrono::hours(1);
    orvyn::fuzz::RecordReader reader({data, size});
    orvyn::fuzz::Record record;
    while (reader.next(record)) {
        now += std::chrono::milliseconds(record.advance);
        const Peer &from = kPeers[record.op & 3];
        const bool viaBroadcast = (record.op & 4) != 0;
        if (record.op & 8) camera.expireControl(now);

        // The server hands PACKETRESEND to the stream sender; its decoder must keep its own promises.
        if (auto resend = decodePacketResend(record.datagram)) {
            ORVYN_FUZZ_CHECK(resend->firstPacketId <= resend->lastPacketId);
            ORVYN_FUZZ_CHECK(resend->extendedIds || (resend->blockId >= 1 && resend->blockId <= 0xFFFF));
        }

        const auto ack = server.handle(record.datagram, from, viaBroadcast, now);
        if (ack.empty()) continue;
        ORVYN_FUZZ_CHECK(ack.size() <= GVCP_MAX_DATAGRAM);
        const auto decoded = decodeAck(ack);
        ORVYN_FUZZ_CHECK(decoded);
        const auto header = parseCommandHeader(record.datagram);
        ORVYN_FUZZ_CHECK(header);
        ORVYN_FUZZ_CHECK(decoded->header.ackId == header->reqId);
        ORVYN_FUZZ_CHECK(decoded->header.ack == ackCodeFor(header->command));
        ORVYN_FUZZ_CHECK(!viaBroadcast ||
                         header->command == static_cast<std::uint16_t>(GvcpCode::DiscoveryCmd));

        // Reading the camera's state the way the stream sender and the server loop do.
        (void)camera.streamSettings();
        (void)camera.nextDeadline();
    }
    return 0;
}
