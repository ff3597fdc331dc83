// A camera that keeps no device ID of its own, Aravis's fake camera on another simulated host: the library
// gives it one by its MAC address, kept in the host state across library instances and restarts of the
// camera, and opens it by that number and gets its frames; orvyn-tool lists it and renumbers it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "lib/camera_library.h"
#include "net/mac_address.h"
#include "network_support.h"

using namespace orvyn::testing;
using namespace orvyn::camera;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A folder of the test's own for the host state and the description cache.
class ScratchFolder {
public:
    // mkdtemp rewrites the X's in place, so the pattern has to be a writable array. If it fails
    // the constructor throws, the destructor does not run, and there is no folder to remove.
    ScratchFolder() {
        char pattern[] = "/tmp/orvyn-any-camera-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    // The error_code overload reports a failed removal through ec, which is dropped here, instead
    // of throwing out of a destructor.
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

// Each call runs a new listing and compares addresses as dotted text. It returns a copy of the
// first match, or nullopt when no camera has that address, so it can be polled until the camera
// answers.
std::optional<DeviceInfo> listedAt(CameraLibrary &library, const std::string &ip) {
    for (const auto &d : library.listDevices())
        if (formatIpv4(orvyn::net::ipv4FromBytes(d.currentIp)) == ip) return d;
    return std::nullopt;
}

// A file that cannot be opened gives an empty string, so a missing state file shows up as a failed
// search in the caller rather than as an exception.
std::string textOf(const fs::path &file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(NetworkAnyCamera, aravisFakeCameraGetsADeviceIdByItsMacAndOpensByItWithFrames) {
    NETWORK(net, 2, 1500);
    // Held by pointer so that the camera can be stopped and started again on the same host halfway
    // through the test.
    auto fake = std::make_unique<FakeCameraOnHost>(*net, 0);
    InsideNamespace inside(net->host(1));
    ASSERT_TRUE(inside.inside());
    // Declared before the libraries, so it is destroyed after them and its folders outlast their
    // use.
    ScratchFolder scratch;
    Settings settings = settingsOn("eth0");
    settings.stateDir = (scratch.path() / "state").string();
    settings.cacheDir = (scratch.path() / "cache").string();

    std::optional<DeviceInfo> listed;
    {
        // The scope ends this library before the camera restarts. The second instance shares only
        // the settings and the folders they name with it.
        CameraLibrary library(settings);
        // The lambda stores each try in `listed`, so the entry that ended the wait is still there
        // afterwards. The ASSERT leaves the test if none came, which keeps the dereferences below
        // valid.
        ASSERT_TRUE(
            eventually([&] { return (listed = listedAt(library, net->address(0))).has_value(); }, 10000ms))
            << "the fake camera never answered discovery";
    }
    EXPECT_EQ(listed->deviceId, 1u) << "the first camera the host keeps a number for gets 1";
    EXPECT_EQ(listed->cameraId, 1u);
    EXPECT_STREQ(listed->manufacturerName, "Aravis");
    orvyn::net::MacAddress mac;
    std::copy_n(listed->mac, mac.size(), mac.begin());
    // Read once the first library is gone, so this is what it left on disk.
    const std::string state = textOf(scratch.path() / "state" / "cameras.json");
    EXPECT_NE(state.find(orvyn::net::formatMac(mac)), std::string::npos) << state;

    // Another library instance, and the camera restarted: the same number.
    fake.reset();
    // The reset comes first because a plain assignment would build the new camera while the old
    // one still ran on host 0.
    fake = std::make_unique<FakeCameraOnHost>(*net, 0);
    CameraLibrary library(settings);
    std::optional<DeviceInfo> again;
    ASSERT_TRUE(
        eventually([&] { return (again = listedAt(library, net->address(0))).has_value(); }, 10000ms));
    EXPECT_EQ(again->deviceId, 1u);
    EXPECT_EQ(again->cameraId, 1u);

    // Device ID and camera ID are both 1 here; the flag makes the number select by device ID.
    std::uint32_t handle = 1 | SELECT_BY_DEVICE_ID;
    ASSERT_EQ(library.open(handle), Outcome::Ok);
    SensorInfo sensor{};
    ASSERT_EQ(library.readSensorInfo(handle, sensor), Outcome::Ok);
    // Both sizes must be positive, since the buffer and the range searched for a pixel that is not
    // black are computed from them.
    ASSERT_GT(sensor.maxWidth, 0u);
    ASSERT_GT(sensor.maxHeight, 0u);
    char *memory = nullptr;
    int memoryId = 0;
    ASSERT_EQ(library.allocateBuffer(handle, static_cast<int>(sensor.maxWidth),
                                     static_cast<int>(sensor.maxHeight), 24, memory, memoryId),
              Outcome::Ok);
    ASSERT_EQ(library.activateBuffer(handle, memory, memoryId), Outcome::Ok);
    ASSERT_EQ(library.startLive(handle), Outcome::Ok);
    FrameInfo info{};
    std::uint64_t complete = 0, lastSequence = 0;
    // Polling can see the same frame more than once, so a frame counts only when its sequence
    // differs from the last one seen. Whole frames seen as 5, 5, 6, 7 count 1, 1, 2, 3 and end the
    // wait at the fourth look. Until a buffer and its info are available the lambda returns false
    // and is tried again.
    EXPECT_TRUE(eventually(
        [&] {
            char *frame = nullptr;
            if (library.currentBuffer(handle, frame) != Outcome::Ok || !frame) return false;
            if (library.frameInfo(handle, info) != Outcome::Ok) return false;
            if (info.sequence != lastSequence && info.complete) ++complete;
            lastSequence = info.sequence;
            return complete >= 3;
        },
        10000ms))
        << "whole frames: " << complete;
    EXPECT_EQ(info.width, sensor.maxWidth);
    // Three bytes a pixel match the 24 bits the buffer was allocated with: 640 by 480 would give
    // 921600. Widening the first factor makes the whole product a size_t.
    const std::size_t bytes = std::size_t{sensor.maxWidth} * sensor.maxHeight * 3;
    EXPECT_TRUE(std::any_of(memory, memory + bytes, [](char c) { return c != 0; }))
        << "the frame is all black";
    EXPECT_EQ(library.stopLive(handle), Outcome::Ok);
    EXPECT_EQ(library.close(handle), Outcome::Ok);
}

// orvyn-tool on a host with a camera of ours (device ID 1001) and the fake camera: the list names maker,
// model, serial and device ID of both; `id` renumbers the fake camera by address or MAC and refuses a
// number another camera answers with, one out of range, and a camera that keeps its own.
TEST(NetworkAnyCamera, toolListsEveryCameraAndGivesTheFakeCameraADeviceIdNoOtherHas) {
    NETWORK(net, 3, 1500);
    FakeCameraOnHost fake(*net, 0);
    CameraOnHost ours(*net, 2, {"--device-id", "1001"});
    ScratchFolder scratch;
    // Every run of the tool is given these same folders, so a number one run stores can be read by
    // the next.
    const std::vector<std::string> environment{"ORVYN_INTERFACE=eth0",
                                               "ORVYN_STATE_DIR=" + (scratch.path() / "state").string(),
                                               "XDG_CACHE_HOME=" + (scratch.path() / "cache").string()};
    const auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ORVYN_TOOL_EXE);
        return runTool(net->onHost(1, args, environment), std::string());
    };
    // Parsing is told not to throw: output that is not JSON becomes a discarded value, which is no
    // array, and so counts as not listed yet.
    const auto listed = [&](const std::string &ip) -> std::optional<nlohmann::json> {
        const auto r = tool({"list", "--json"});
        const auto rows = nlohmann::json::parse(r.out, nullptr, false);
        if (!rows.is_array()) return std::nullopt;
        for (const auto &row : rows)
            if (row["ip"] == ip) return row;
        return std::nullopt;
    };
    std::optional<nlohmann::json> row;
    // Both cameras must be listed before going on, because the refusal of 1001 below depends on
    // our camera answering. `row` is assigned only in a try that has already found ours.
    ASSERT_TRUE(eventually([&] { return listed(ours.ip()) && (row = listed(net->address(0))); }, 10000ms));
    EXPECT_EQ((*row)["deviceId"], 1);
    EXPECT_EQ((*row)["manufacturer"], "Aravis");
    // rfind with position 0 matches only at the start, so this checks that the model begins with
    // Fake.
    EXPECT_EQ((*row)["model"].get<std::string>().rfind("Fake", 0), 0u) << row->dump();
    EXPECT_FALSE((*row)["serial"].get<std::string>().empty()) << row->dump();
    const std::string mac = (*row)["mac"];

    const auto table = tool({"list"});
    ASSERT_EQ(table.status, 0) << table.output;
    EXPECT_NE(table.out.find("MAKER"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Aravis"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("Orvyn"), std::string::npos) << table.out;

    struct Refusal {
        std::vector<std::string> args;
        std::string says;
    };
    // The last three cases ask for 7, which neither camera has, so what is refused there is the
    // target: a camera with its own number, an address nobody answers from, and a word that is no
    // address at all.
    for (const Refusal &c :
         std::vector<Refusal>{Refusal{{"id", net->address(0), "1001"}, "is taken: camera " + ours.ip()},
                              Refusal{{"id", net->address(0), "32768"}, "32768"},
                              Refusal{{"id", ours.ip(), "7"}, "keeps its own device ID"},
                              Refusal{{"id", "10.77.99.99", "7"}, "no camera answers from 10.77.99.99"},
                              Refusal{{"id", "nonsense", "7"}, "neither a MAC address"}}) {
        const auto r = tool(c.args);
        EXPECT_NE(r.status, 0) << c.args[1] << " " << c.args[2];
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    const auto byAddress = tool({"id", net->address(0), "42"});
    ASSERT_EQ(byAddress.status, 0) << byAddress.output;
    EXPECT_NE(byAddress.out.find("device ID 42"), std::string::npos) << byAddress.out;
    EXPECT_EQ((*listed(net->address(0)))["deviceId"], 42);
    // 43 differs from the 42 set by address, so the listing that follows cannot pass on the
    // earlier result.
    const auto byMac = tool({"id", mac, "43"});
    ASSERT_EQ(byMac.status, 0) << byMac.output;
    EXPECT_EQ((*listed(net->address(0)))["deviceId"], 43);
    EXPECT_EQ((*listed(ours.ip()))["deviceId"], 1001) << "our camera keeps its own";
}
