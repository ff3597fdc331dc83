// A camera that keeps no device ID of its own, Aravis's fake camera on another simulated host: the library
// gives it one by its MAC address, kept in the host state across library instances and restarts of the
// camera, and opens it by that number and gets its frames; orvyn-tool lists it, renumbers it and reads and
// writes its features.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
    ScratchFolder() {
        char pattern[] = "/tmp/orvyn-any-camera-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path &path() const { return path_; }

private:
    fs::path path_;
};

std::optional<DeviceInfo> listedAt(CameraLibrary &library, const std::string &ip) {
    for (const auto &d : library.listDevices())
        if (formatIpv4(orvyn::net::ipv4FromBytes(d.currentIp)) == ip) return d;
    return std::nullopt;
}

std::string textOf(const fs::path &file) {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Image memory for the camera open as `handle`, activated; the memory, or null.
char *activateMemory(CameraLibrary &library, std::uint32_t handle, SensorInfo &sensor) {
    char *memory = nullptr;
    int memoryId = 0;
    if (library.readSensorInfo(handle, sensor) != Outcome::Ok || sensor.maxWidth == 0) return nullptr;
    if (library.allocateBuffer(handle, static_cast<int>(sensor.maxWidth), static_cast<int>(sensor.maxHeight),
                               24, memory, memoryId) != Outcome::Ok)
        return nullptr;
    return library.activateBuffer(handle, memory, memoryId) == Outcome::Ok ? memory : nullptr;
}

// Whether `count` whole frames arrive at `handle` within 10 s.
bool wholeFrames(CameraLibrary &library, std::uint32_t handle, int count) {
    std::uint64_t lastSequence = 0;
    int complete = 0;
    return eventually(
        [&] {
            char *frame = nullptr;
            FrameInfo info{};
            if (library.currentBuffer(handle, frame) != Outcome::Ok || !frame) return false;
            if (library.frameInfo(handle, info) != Outcome::Ok) return false;
            if (info.sequence != lastSequence && info.complete) ++complete;
            lastSequence = info.sequence;
            return complete >= count;
        },
        10000ms);
}

VirtualDeviceConfig virtualDevice(std::uint32_t cameraIp, std::uint32_t group, std::int32_t cameraId) {
    VirtualDeviceConfig d{};
    orvyn::net::ipv4ToBytes(cameraIp, d.deviceIp);
    orvyn::net::ipv4ToBytes(group, d.multicastIp);
    d.cameraId = cameraId;
    d.errorHandling = ERROR_HANDLING_REFUSE_INCOMPLETE;  // whole frames only
    return d;
}

}  // namespace

TEST(NetworkAnyCamera, aravisFakeCameraGetsADeviceIdByItsMacAndOpensByItWithFrames) {
    SIMULATED_NETWORK(net, 2, 1500);
    auto fake = std::make_unique<FakeCameraOnHost>(*net, 0);
    InsideNamespace inside(net->host(1));
    ASSERT_TRUE(inside.inside());
    ScratchFolder scratch;
    Settings settings = settingsOn("eth0");
    settings.stateDir = (scratch.path() / "state").string();
    settings.cacheDir = (scratch.path() / "cache").string();

    std::optional<DeviceInfo> listed;
    {
        CameraLibrary library(settings);
        ASSERT_TRUE(
            eventually([&] { return (listed = listedAt(library, net->address(0))).has_value(); }, 10000ms))
            << "the fake camera never answered discovery";
    }
    EXPECT_EQ(listed->deviceId, 1u) << "the first camera the host keeps a number for gets 1";
    EXPECT_EQ(listed->cameraId, 1u);
    EXPECT_STREQ(listed->manufacturerName, "Aravis");
    orvyn::net::MacAddress mac;
    std::copy_n(listed->mac, mac.size(), mac.begin());
    const std::string state = textOf(scratch.path() / "state" / "cameras.json");
    EXPECT_NE(state.find(orvyn::net::formatMac(mac)), std::string::npos) << state;

    // Another library instance, and the camera restarted: the same number.
    fake.reset();
    fake = std::make_unique<FakeCameraOnHost>(*net, 0);
    CameraLibrary library(settings);
    std::optional<DeviceInfo> again;
    ASSERT_TRUE(
        eventually([&] { return (again = listedAt(library, net->address(0))).has_value(); }, 10000ms));
    EXPECT_EQ(again->deviceId, 1u);
    EXPECT_EQ(again->cameraId, 1u);

    std::uint32_t handle = 1 | SELECT_BY_DEVICE_ID;
    ASSERT_EQ(library.open(handle), Outcome::Ok);
    SensorInfo sensor{};
    char *memory = activateMemory(library, handle, sensor);
    ASSERT_NE(memory, nullptr);
    ASSERT_EQ(library.startLive(handle), Outcome::Ok);
    EXPECT_TRUE(wholeFrames(library, handle, 3));
    const std::size_t bytes = std::size_t{sensor.maxWidth} * sensor.maxHeight * 3;
    EXPECT_TRUE(std::any_of(memory, memory + bytes, [](char c) { return c != 0; }))
        << "the frame is all black";
    EXPECT_EQ(library.stopLive(handle), Outcome::Ok);
    EXPECT_EQ(library.close(handle), Outcome::Ok);
}

// orvyn-tool on a host with a camera of ours (device ID 1001) and the fake camera: the list names maker,
// model, serial and device ID of both; `id` renumbers the fake camera by address or MAC and refuses a
// number another camera answers with, one out of range, a camera that keeps its own, and a damaged host
// state.
TEST(NetworkAnyCamera, toolListsEveryCameraAndGivesTheFakeCameraADeviceIdNoOtherHas) {
    SIMULATED_NETWORK(net, 3, 1500);
    FakeCameraOnHost fake(*net, 0);
    CameraOnHost ours(*net, 2, {"--device-id", "1001"});
    ScratchFolder scratch;
    const std::vector<std::string> environment{"ORVYN_INTERFACE=eth0",
                                               "ORVYN_STATE_DIR=" + (scratch.path() / "state").string(),
                                               "XDG_CACHE_HOME=" + (scratch.path() / "cache").string()};
    const auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ORVYN_TOOL_EXE);
        return runTool(net->onHost(1, args, environment), std::string());
    };
    // The rows of one list, by address.
    const auto list = [&] {
        std::map<std::string, nlohmann::json> byIp;
        const auto rows = nlohmann::json::parse(tool({"list", "--json"}).out, nullptr, false);
        if (rows.is_array())
            for (const auto &row : rows) byIp[row["ip"].get<std::string>()] = row;
        return byIp;
    };
    const auto listed = [&](const std::string &ip) -> std::optional<nlohmann::json> {
        auto rows = list();
        if (!rows.contains(ip)) return std::nullopt;
        return rows[ip];
    };
    std::optional<nlohmann::json> row;
    ASSERT_TRUE(eventually(
        [&] {
            auto rows = list();
            if (!rows.contains(ours.ip()) || !rows.contains(net->address(0))) return false;
            row = rows[net->address(0)];
            return true;
        },
        10000ms));
    EXPECT_EQ((*row)["deviceId"], 1);
    EXPECT_EQ((*row)["manufacturer"], "Aravis");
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
    const auto byMac = tool({"id", mac, "43"});
    ASSERT_EQ(byMac.status, 0) << byMac.output;
    auto rows = list();
    EXPECT_EQ(rows[net->address(0)]["deviceId"], 43);
    EXPECT_EQ(rows[ours.ip()]["deviceId"], 1001) << "our camera keeps its own";

    // A damaged host state is refused with its reason and left as it is.
    const fs::path state = scratch.path() / "state" / "cameras.json";
    std::ofstream(state) << "damaged";
    const auto damaged = tool({"id", mac, "44"});
    EXPECT_NE(damaged.status, 0);
    EXPECT_NE(damaged.err.find("cannot be read or changed"), std::string::npos) << damaged.err;
    EXPECT_NE(damaged.err.find("STATUS_STATE_FILE_ERROR"), std::string::npos) << damaged.err;
    EXPECT_EQ(textOf(state), "damaged");
}

// Multicast on the fake camera, which has no multicast features: supported as a host setting, its mode
// and group kept in the master's host state and written to SCDA0 at Start Live. A virtual device beside
// the controller and one on another host (whose host state knows nothing of the group: it reads SCDA0)
// get whole frames of the same stream.
TEST(NetworkAnyCamera, multicastOnTheFakeCameraIsAHostSettingAndVirtualDevicesOnAnyHostGetWholeFrames) {
    SIMULATED_NETWORK(net, 3, 1500);
    FakeCameraOnHost fake(*net, 0);
    const std::uint32_t cameraIp = net->addressValue(0);
    const std::uint32_t group = ipValue("239.255.77.3");
    const auto settingsIn = [](const ScratchFolder &folder) {
        Settings s = settingsOn("eth0");
        s.stateDir = (folder.path() / "state").string();
        s.cacheDir = (folder.path() / "cache").string();
        return s;
    };
    ScratchFolder masterFolder, clientFolder;
    InsideNamespace inside(net->host(1));
    ASSERT_TRUE(inside.inside());
    CameraLibrary master(settingsIn(masterFolder));
    ASSERT_TRUE(eventually([&] { return listedAt(master, net->address(0)).has_value(); }, 10000ms));
    const std::uint32_t selector = 1 | SELECT_BY_DEVICE_ID;

    std::uint32_t value = 0;
    ASSERT_EQ(master.multicastGet(selector, MC_GET_MULTICAST_SUPPORT, value), Outcome::Ok);
    EXPECT_EQ(value, MULTICAST_SUPPORT_SEND | MULTICAST_SUPPORT_CONFIG);
    ASSERT_EQ(master.multicastGet(selector, MC_GET_MULTICAST_ENABLED, value), Outcome::Ok);
    EXPECT_EQ(value, 0u) << "a camera new to the host starts with multicast off";
    EXPECT_EQ(master.multicastSet(selector, MC_SET_MULTICAST_IP, ipValue("10.0.0.7")),
              Outcome::InvalidParameter);
    ASSERT_EQ(master.multicastSet(selector, MC_SET_MULTICAST_IP, group), Outcome::Ok);
    ASSERT_EQ(master.multicastSet(selector, MC_SET_MULTICAST_ENABLED, 1), Outcome::Ok);
    ASSERT_EQ(master.multicastGet(selector, MC_GET_MULTICAST_ENABLED, value), Outcome::Ok);
    EXPECT_EQ(value, 1u);
    ASSERT_EQ(master.multicastGet(selector, MC_GET_MULTICAST_IP, value), Outcome::Ok);
    EXPECT_EQ(formatIpv4(value), "239.255.77.3");
    EXPECT_NE(textOf(masterFolder.path() / "state" / "cameras.json").find("\"239.255.77.3\""),
              std::string::npos);

    std::uint32_t handle = selector;
    ASSERT_EQ(master.open(handle), Outcome::Ok);
    SensorInfo sensor{};
    ASSERT_NE(activateMemory(master, handle, sensor), nullptr);
    ASSERT_EQ(master.startLive(handle), Outcome::Ok);
    EXPECT_TRUE(wholeFrames(master, handle, 3)) << "the controller's frames";

    // Beside the controller, on the master's host.
    ASSERT_EQ(master.registry().setPassiveMode(1), Outcome::Ok);
    ASSERT_EQ(master.registry().addVirtualDevice(virtualDevice(cameraIp, group, 60)), Outcome::Ok);
    std::uint32_t beside = 60;
    ASSERT_EQ(master.open(beside), Outcome::Ok);
    ASSERT_NE(activateMemory(master, beside, sensor), nullptr);
    EXPECT_TRUE(wholeFrames(master, beside, 3)) << "the virtual device beside the controller";

    // A client on another host reads the mode and group from the camera's stream channel.
    std::thread client([&] {
        InsideNamespace there(net->host(2));
        ASSERT_TRUE(there.inside());
        CameraLibrary library(settingsIn(clientFolder));
        ASSERT_TRUE(eventually([&] { return listedAt(library, net->address(0)).has_value(); }, 10000ms));
        std::uint32_t enabled = 0, address = 0;
        ASSERT_EQ(library.multicastGet(selector, MC_GET_MULTICAST_ENABLED, enabled), Outcome::Ok);
        ASSERT_EQ(library.multicastGet(selector, MC_GET_MULTICAST_IP, address), Outcome::Ok);
        EXPECT_EQ(enabled, 1u);
        EXPECT_EQ(formatIpv4(address), "239.255.77.3");
        ASSERT_EQ(library.registry().setPassiveMode(1), Outcome::Ok);
        ASSERT_EQ(library.registry().addVirtualDevice(virtualDevice(cameraIp, address, 61)), Outcome::Ok);
        std::uint32_t word = 61;
        ASSERT_EQ(library.open(word), Outcome::Ok);
        SensorInfo s{};
        ASSERT_NE(activateMemory(library, word, s), nullptr);
        EXPECT_TRUE(wholeFrames(library, word, 3)) << "the virtual device on another host";
        EXPECT_EQ(library.close(word), Outcome::Ok);
    });
    client.join();
    EXPECT_EQ(master.close(beside), Outcome::Ok);
    EXPECT_EQ(master.stopLive(handle), Outcome::Ok);
    EXPECT_EQ(master.close(handle), Outcome::Ok);
}

// orvyn-tool features, get and set on the fake camera by the device ID the host gives it: its categories
// with values and ranges, a write read back under control (the size the library then opens it with), and
// refusals that name the feature and why.
TEST(NetworkAnyCamera, toolListsGetsAndSetsTheFakeCamerasFeatures) {
    SIMULATED_NETWORK(net, 2, 1500);
    FakeCameraOnHost fake(*net, 0);
    ScratchFolder scratch;
    const std::vector<std::string> environment{"ORVYN_INTERFACE=eth0",
                                               "ORVYN_STATE_DIR=" + (scratch.path() / "state").string(),
                                               "XDG_CACHE_HOME=" + (scratch.path() / "cache").string()};
    const auto tool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), ORVYN_TOOL_EXE);
        return runTool(net->onHost(1, args, environment), std::string());
    };
    // The first camera the host numbers gets device ID 1; it answers once it listens.
    ASSERT_TRUE(eventually(
        [&] {
            return tool({"get", "1", "DeviceVendorName"}).out == "DeviceVendorName: Aravis\n";
        },
        10000ms));

    const auto features = tool({"features", "1", "--json"});
    ASSERT_EQ(features.status, 0) << features.output;
    const auto tree = nlohmann::json::parse(features.out);
    ASSERT_FALSE(tree["categories"].empty()) << features.out;
    std::optional<nlohmann::json> width;
    std::vector<std::string> categories;
    const std::function<void(const nlohmann::json &)> walk = [&](const nlohmann::json &node) {
        if (node["type"] == "Category") {
            categories.push_back(node["name"]);
            for (const auto &child : node["features"]) walk(child);
        } else if (node["name"] == "Width") {
            width = node;
        }
    };
    for (const auto &top : tree["categories"]) walk(top);
    EXPECT_NE(std::find(categories.begin(), categories.end(), "ImageFormatControl"), categories.end())
        << features.out;
    ASSERT_TRUE(width) << features.out;
    EXPECT_EQ((*width)["access"], "RW");
    EXPECT_GE((*width)["max"].get<std::int64_t>(), 320);
    const auto text = tool({"features", "1"});
    EXPECT_NE(text.out.find("    Width: " + (*width)["value"].get<std::string>() + "  (RW, "),
              std::string::npos)
        << text.out;

    const auto set = tool({"set", "1", "Width=320", "Height=240"});
    ASSERT_EQ(set.status, 0) << set.output;
    EXPECT_EQ(set.out, "Width: 320\nHeight: 240\n");
    const auto got = tool({"get", "1", "Width", "Height", "PixelFormat"});
    EXPECT_EQ(got.out, "Width: 320\nHeight: 240\nPixelFormat: Mono8\n") << got.output;
    const auto info = tool({"info", "1", "--json"});
    ASSERT_EQ(info.status, 0) << info.output;
    const auto i = nlohmann::json::parse(info.out);
    EXPECT_EQ(i["width"], 320);
    EXPECT_EQ(i["height"], 240);
    EXPECT_EQ(i["pixelFormat"], "Mono8");

    // A snapshot of the grey camera at the size just set: a grey PNG (its IHDR: width, height, bit
    // depth 8, colour type 0).
    const auto png = scratch.path() / "fake.png";
    const auto shot = tool({"snapshot", "1", png.string()});
    ASSERT_EQ(shot.status, 0) << shot.output;
    std::ifstream file(png, std::ios::binary);
    std::vector<unsigned char> head(26);
    file.read(reinterpret_cast<char *>(head.data()), static_cast<std::streamsize>(head.size()));
    ASSERT_EQ(file.gcount(), 26);
    const auto be32 = [&](std::size_t at) {
        return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 |
               std::uint32_t{head[at + 2]} << 8 | head[at + 3];
    };
    EXPECT_EQ(std::string(head.begin() + 12, head.begin() + 16), "IHDR");
    EXPECT_EQ(be32(16), 320u);
    EXPECT_EQ(be32(20), 240u);
    EXPECT_EQ(head[24], 8) << "bit depth";
    EXPECT_EQ(head[25], 0) << "a grey picture for a Mono8 camera";

    for (const auto &[assignment, says] :
         std::vector<std::pair<std::string, std::string>>{{"Width=100000", "Width: 100000 is outside"},
                                                          {"Width=wide", "\"wide\" is no integer"},
                                                          {"Colour=red", "no feature named \"Colour\""}}) {
        const auto r = tool({"set", "1", assignment});
        EXPECT_EQ(r.status, 1) << assignment << ": " << r.output;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
    EXPECT_EQ(tool({"get", "1", "Width"}).out, "Width: 320\n");
}
