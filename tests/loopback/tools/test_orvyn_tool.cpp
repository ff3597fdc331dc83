// orvyn-tool against real orvyn-camera processes: each subcommand does what it says (checked through
// the camera API of this process, not through the tool's own output alone) and fails with a message
// that names the library's status.
#include <pty.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

#include "tool_test_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

const bool ready = toolEnvironmentReady;

// The messages expected from the tool are mostly built from this number, but the test of a camera
// taken during a stall spells out 2101, so the two have to change together.
constexpr std::uint32_t kDevice = 2101;
// Several expectations follow from these values: 160 x 120 pixels of 3 bytes are 57600 bytes a
// frame, about 1.73 MB a second at 30 frames, and the feature tests expect 160 and 120 as Width
// and Height.
const std::vector<std::string> kSmall{"--width", "160", "--height", "120", "--fps", "30"};

std::vector<std::string> cameraOptions(std::uint32_t deviceId, std::vector<std::string> extra) {
    std::vector<std::string> o{"--device-id", std::to_string(deviceId)};
    o.insert(o.end(), kSmall.begin(), kSmall.end());
    o.insert(o.end(), extra.begin(), extra.end());
    return o;
}

// Marks the number as a device ID for the library. Calls that concern the system and not one
// camera, such as the passive mode and the list of virtual devices, get 0 instead.
std::uint32_t selector(std::uint32_t deviceId) {
    return deviceId | SELECT_BY_DEVICE_ID;
}

int getInt(std::uint32_t sel, std::uint32_t command) {
    // Starts at -1, which is neither off nor on, so a call that fails without writing cannot pass
    // for a setting of 0.
    int value = -1;
    EXPECT_EQ(cameraMulticastControl(sel, command, &value, sizeof value), STATUS_SUCCESS);
    return value;
}

std::string getGroup(std::uint32_t sel) {
    std::uint8_t g[4] = {};
    EXPECT_EQ(cameraMulticastControl(sel, MC_GET_MULTICAST_IP, g, sizeof g), STATUS_SUCCESS);
    return std::to_string(g[0]) + "." + std::to_string(g[1]) + "." + std::to_string(g[2]) + "." +
           std::to_string(g[3]);
}

// Asks for the flag without opening the camera, so the check itself does not take control and can
// run while another process holds it.
bool controlled(std::uint32_t deviceId) {
    DeviceInfo info{};
    EXPECT_EQ(cameraDeviceQuery(selector(deviceId), DEVICE_QUERY_GET_INFO, &info, sizeof info),
              STATUS_SUCCESS);
    return (info.flags & DEVICE_FLAG_CONTROLLED) != 0;
}

std::vector<VirtualDeviceConfig> virtualDevices() {
    // On the heap because the structure carries its whole array of entries inside it.
    auto list = std::make_unique<VirtualDeviceList>();
    EXPECT_EQ(cameraMulticastControl(0, MC_LIST_VIRTUAL_DEVICES, list.get(), sizeof *list), STATUS_SUCCESS);
    // The count is cut to the size of the array, so a larger count from the library cannot lead to
    // a read past its end.
    return {list->devices,
            list->devices + std::min<std::uint32_t>(list->count, VIRTUAL_DEVICE_LIST_CAPACITY)};
}

// Returns void because ASSERT_EQ needs it. A failure is recorded for the test but ends just this
// function, so the caller runs on.
void setPassive(int mode) {
    ASSERT_EQ(cameraMulticastControl(0, MC_SET_PASSIVE_MODE, &mode, sizeof mode), STATUS_SUCCESS);
}

// The newline that ends the text adds no empty entry, so two lines that each end in a newline give
// two entries. The tests that count lines rely on this.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A second program holding a camera open through the library, so the camera counts as controlled.
struct OtherProgram {
    ChildProcess process;
    // Returns once the client has printed "open 0 ", that is with status 0, so from then on the
    // camera is held. Another line, or none within 20 s, throws, which the stall test uses to try
    // again until the camera is free.
    explicit OtherProgram(std::uint32_t deviceId)
        : process({ORVYN_API_CLIENT_EXE, "open", std::to_string(selector(deviceId))}) {
        auto line = process.readLine(20s);
        if (!line || line->rfind("open 0 ", 0) != 0)
            throw std::runtime_error("orvyn-api-client did not open the camera: " +
                                     line.value_or(process.stderrText()));
    }  // Ends as the program does at EOF on its input (closing the camera), and is waited for, so its exit
    // (with a sanitizer's leak check) is never cut short by a kill.
    ~OtherProgram() {
        process.closeStdin();
        process.wait(20s);
    }
};

// The master's road in a process of its own: the tool watching the camera as its controller, so the
// camera streams to its group while a case receives passively.
struct StreamingMaster {
    ChildProcess process;
    // The first line of the watch is the sign that it has the camera open and runs, so a case may
    // open its passive receiver after this. The 20 s end the process even if nobody stops it.
    explicit StreamingMaster(std::uint32_t deviceId)
        : process({ORVYN_TOOL_EXE, "watch", std::to_string(deviceId), "--seconds", "20"}) {
        if (!process.readLine(10s))
            throw std::runtime_error("the master watch printed nothing: " + process.stderrText());
    }
    // Ctrl-C rather than a kill, since the watch then ends in order and frees the camera, as a
    // test of the watch below checks.
    ~StreamingMaster() { process.stop(SIGINT); }
};

// The client's road: a multicast camera, a virtual device for it added by the tool, and a master
// streaming it in a process of its own.
struct ClientBesideMaster {
    // Members are destroyed in reverse order, so the master stops while the camera still runs and
    // can give up control properly.
    EmulatorProcess camera;
    std::optional<StreamingMaster> master;
    ClientBesideMaster(int address, int group, int cameraId)
        : camera(testAddress(address),
                 cameraOptions(kDevice, {"--multicast", "on", "--multicast-ip", testGroup(group)})) {
        // The order matters: adding a virtual device is refused while the passive mode is off, and
        // the tool reads the addresses from the running camera. The master comes last, in an
        // optional, because as a plain member it would start before this body had added the
        // device.
        int on = 1;
        if (cameraMulticastControl(0, MC_SET_PASSIVE_MODE, &on, sizeof on) != STATUS_SUCCESS)
            throw std::runtime_error("cannot switch the passive mode on");
        const auto added =
            orvynTool({"virtual", "add", std::to_string(kDevice), "--camera-id", std::to_string(cameraId)});
        if (added.status != 0) throw std::runtime_error("virtual add failed: " + added.output);
        master.emplace(kDevice);
    }
};

// A failure has to show in an exit code other than 0 and in a message on standard error that
// begins with the tool's name. An empty statusName leaves the rest of the text unchecked.
void expectFailure(const ToolResult &r, const std::string &statusName) {
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.err.find("orvyn-tool: "), std::string::npos) << r.err;
    if (!statusName.empty()) {
        EXPECT_NE(r.err.find(statusName), std::string::npos) << r.err;
    }
}

}  // namespace

TEST(ToolList, showsEveryCameraWithItsAddressesMulticastAndController) {
    const std::string group = testGroup(1);
    EmulatorProcess a(testAddress(1), cameraOptions(kDevice, {"--camera-id", "3", "--multicast", "on",
                                                              "--multicast-ip", group}));
    EmulatorProcess b(testAddress(2),
                      cameraOptions(kDevice + 1, {"--camera-id", "4", "--persistent-ip", "none"}));
    // Has to live until both listings are done, because the "controlled" column of the second
    // camera comes from it.
    OtherProgram holder(kDevice + 1);

    const auto r = orvynTool({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const json rows = json::parse(r.out);
    // The rows are taken by position, the lower device ID first, whichever camera answers first.
    ASSERT_EQ(rows.size(), 2u) << r.out;
    EXPECT_EQ(rows[0]["deviceId"], kDevice);
    EXPECT_EQ(rows[0]["cameraId"], 3);
    EXPECT_EQ(rows[0]["ip"], a.ip());
    EXPECT_EQ(rows[0]["persistentIp"], a.ip());
    EXPECT_EQ(rows[0]["multicast"], "on");
    EXPECT_EQ(rows[0]["group"], group);
    EXPECT_EQ(rows[0]["controlled"], false);
    EXPECT_EQ(rows[1]["deviceId"], kDevice + 1);
    EXPECT_EQ(rows[1]["ip"], b.ip());
    EXPECT_EQ(rows[1]["persistentIp"], "none");
    EXPECT_EQ(rows[1]["multicast"], "off");
    EXPECT_EQ(rows[1]["controlled"], true);

    const auto table = orvynTool({"list"});
    ASSERT_EQ(table.status, 0) << table.output;
    const auto text = lines(table.out);
    ASSERT_EQ(text.size(), 3u) << table.out;
    EXPECT_EQ(text[0].rfind("DEVICE ID", 0), 0u);
    EXPECT_EQ(text[1].rfind(std::to_string(kDevice), 0), 0u);
    EXPECT_NE(text[1].find(group), std::string::npos);
    // The last column tells whether the camera is controlled, so it is read from the end of the
    // line and the widths of the other columns do not matter.
    EXPECT_EQ(text[1].substr(text[1].size() - 2), "no");
    EXPECT_EQ(text[2].substr(text[2].size() - 3), "yes");
}

// Two cameras that share a device ID: each row shows its own camera's multicast settings (read through
// its camera ID), and list, info and the library's log say that the device ID is shared.
TEST(ToolList, showsEachOfTwoCamerasWithOneDeviceIdAndWarns) {
    const std::string group = testGroup(40);
    EmulatorProcess a(testAddress(40), cameraOptions(kDevice, {"--camera-id", "5", "--multicast", "on",
                                                               "--multicast-ip", group}));
    EmulatorProcess b(testAddress(41), cameraOptions(kDevice, {"--camera-id", "6", "--multicast", "off",
                                                               "--persistent-ip", "none"}));
    ::setenv("ORVYN_LOG", "discovery:warn", 1);
    // The log setting reaches the tool through the environment, so both the list and the info
    // command run before it is taken away.
    const auto r = orvynTool({"list", "--json"});
    const auto info = orvynTool({"info", std::to_string(kDevice), "--json"});
    ::unsetenv("ORVYN_LOG");
    ASSERT_EQ(r.status, 0) << r.output;
    const json rows = json::parse(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    // Rows of one device ID come in address order.
    const json &rowA = rows[0];
    const json &rowB = rows[1];
    EXPECT_EQ(rowA["ip"], a.ip());
    EXPECT_EQ(rowA["cameraId"], 5);
    EXPECT_EQ(rowA["multicast"], "on");
    EXPECT_EQ(rowA["group"], group);
    EXPECT_EQ(rowB["ip"], b.ip());
    EXPECT_EQ(rowB["cameraId"], 6);
    EXPECT_EQ(rowB["multicast"], "off");
    EXPECT_EQ(rowB["persistentIp"], "none");
    const std::string warning =
        "orvyn-tool: warning: device ID " + std::to_string(kDevice) + " answers from ";
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    // The colon closes the address, so that one ending in .4 would not be found inside one ending
    // in .40.
    EXPECT_NE(r.err.find(a.ip() + ":"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(b.ip() + ":"), std::string::npos) << r.err;
    // A second notice, from the library's own log: it starts with "orvyn: discovery:", where the
    // tool's warning starts with "orvyn-tool: warning:".
    EXPECT_NE(r.err.find("orvyn: discovery: device ID " + std::to_string(kDevice) + " answers from "),
              std::string::npos)
        << r.err;

    // info shows one of them, with that camera's own multicast settings, and warns the same way.
    ASSERT_EQ(info.status, 0) << info.output;
    const json shown = json::parse(info.out);
    // Either camera may be the one shown, so the expected values are chosen by its address. What
    // counts is that they belong together: multicast on with camera ID 5, or off with 6.
    const bool isA = shown["ip"] == a.ip();
    EXPECT_EQ(shown["multicast"], isA ? "on" : "off") << info.out;
    EXPECT_EQ(shown["cameraId"], isA ? 5 : 6) << info.out;
    EXPECT_NE(info.err.find(warning), std::string::npos) << info.err;
    EXPECT_NE(info.err.find("orvyn: discovery: device ID " + std::to_string(kDevice) + " answers from "),
              std::string::npos)
        << info.err;
}

// Sharing the camera ID as well, the library cannot reach either camera alone: the multicast columns
// say so ("?") rather than show the other camera's settings.
TEST(ToolList, showsUnknownMulticastForCamerasItCannotTellApart) {
    EmulatorProcess a(testAddress(42), cameraOptions(kDevice, {"--camera-id", "5", "--multicast", "on"}));
    EmulatorProcess b(testAddress(43), cameraOptions(kDevice, {"--camera-id", "5", "--multicast", "off"}));
    const auto r = orvynTool({"list", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const json rows = json::parse(r.out);
    ASSERT_EQ(rows.size(), 2u) << r.out;
    // On one camera multicast is on and on the other off, so showing either value in both rows
    // would be wrong for one of them.
    for (const auto &row : rows) {
        EXPECT_EQ(row["multicast"], "?") << r.out;
        EXPECT_EQ(row["group"], "?") << r.out;
    }
    EXPECT_NE(r.err.find("orvyn-tool: warning: device ID " + std::to_string(kDevice)), std::string::npos)
        << r.err;
}

struct BadInterface {
    const char *name;
    const char *value;
    std::string expected;  // the one line on stderr
    friend void PrintTo(const BadInterface &c, std::ostream *os) { *os << c.name; }
};

class ToolWithABadInterface : public ::testing::TestWithParam<BadInterface> {};

// A bad ORVYN_INTERFACE is named on stderr without ORVYN_LOG, once however often the library looks.
TEST_P(ToolWithABadInterface, namesItOnceWithoutTheLog) {
    ::unsetenv("ORVYN_LOG");
    ::setenv("ORVYN_INTERFACE", GetParam().value, 1);
    const auto r = orvynTool({"list"});
    const auto info = orvynTool({"info", std::to_string(kDevice)});
    ::setenv("ORVYN_INTERFACE", "127.0.0.1", 1);
    // A list that finds nothing is still a success; the bad setting shows on standard error alone.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.err, "orvyn: " + GetParam().expected + "\n");
    // info looks twice (the camera, then the list): still one line, before the failure's own.
    EXPECT_EQ(info.err.find("orvyn: " + GetParam().expected + "\n"), 0u) << info.err;
    // The search starts at offset 1 and so steps over the line found at offset 0; a hit would be a
    // second copy.
    EXPECT_EQ(info.err.find("orvyn: " + GetParam().expected, 1), std::string::npos) << info.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolWithABadInterface,
    ::testing::Values(
        BadInterface{
            "noSuchName", "eth9",
            "ORVYN_INTERFACE=eth9 names no IPv4 interface of this host that is up; no camera can be found"},
        BadInterface{
            "addressNotOnThisHost", "10.1.2.3",
            "ORVYN_INTERFACE=10.1.2.3 names no IPv4 interface of this host that is up; no camera can be "
            "found"},
        BadInterface{"emptyEntry", "eth0,,x", "ORVYN_INTERFACE=eth0,,x: an empty entry; using 127.0.0.1"}),
    [](const auto &info) { return std::string(info.param.name); });

struct BadCommandLine {
    const char *name;
    std::vector<std::string> args;
    std::string expected;  // the first line on stderr
    friend void PrintTo(const BadCommandLine &c, std::ostream *os) { *os << c.name; }
};

class ToolCommandLine : public ::testing::TestWithParam<BadCommandLine> {};

// Every command line the tool cannot use: one plain line saying what is wrong, the pointer to --help,
// exit code 2; no camera is asked anything.
TEST_P(ToolCommandLine, isRefusedWithOneMessageAndExitCode2) {
    const auto r = orvynTool(GetParam().args);
    EXPECT_EQ(r.status, 2) << r.output;
    // Nothing goes to standard output, so a script that reads it does not take an error for a
    // result.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "orvyn-tool: " + GetParam().expected +
                  "\nRun 'orvyn-tool --help' (or 'orvyn-tool COMMAND --help') for the commands and their "
                  "arguments.\n");
}

// The number 33769 is 32768 + 1001: cut down to 15 bits it would be the valid ID 1001, so the case
// shows that it is refused and not shortened. The limits differ by kind: device IDs end at 32767,
// camera IDs at 254.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToolCommandLine,
    ::testing::Values(BadCommandLine{"infoNotANumber",
                                     {"info", "abc"},
                                     "DEVICE_ID: 'abc' is not a device ID (a whole number 1 to 32767)"},
                      BadCommandLine{"infoPast32767",
                                     {"info", "33769"},
                                     "DEVICE_ID: '33769' is not a device ID (a whole number 1 to 32767)"},
                      BadCommandLine{"removeNotANumber",
                                     {"virtual", "remove", "abc"},
                                     "CAMERA_ID: 'abc' is not a camera ID (a whole number 1 to 254)"},
                      BadCommandLine{"addCameraIdNotANumber",
                                     {"virtual", "add", "1001", "--camera-id", "x"},
                                     "--camera-id: 'x' is not a whole number"},
                      BadCommandLine{"zeroSeconds",
                                     {"watch", "1001", "--seconds", "0"},
                                     "--seconds: '0' is not a number of seconds above 0 (at most 1000000)"},
                      BadCommandLine{"watchVirtualPast254",
                                     {"watch", "--virtual", "300"},
                                     "--virtual: '300' is not a camera ID (a whole number 1 to 254)"},
                      BadCommandLine{"snapshotNotANumber",
                                     {"snapshot", "abc", "x.png"},
                                     "'abc' is not a device ID (a whole number 1 to 32767)"},
                      BadCommandLine{
                          "watchWithoutCamera", {"watch"}, "watch needs DEVICE_ID or --virtual CAMERA_ID"},
                      BadCommandLine{"getWithoutFeature", {"get", "1001"}, "FEATURE is required"},
                      BadCommandLine{"getBadName",
                                     {"get", "1001", "Wid th"},
                                     "FEATURE: 'Wid th' is not a feature name (letters, digits and '_')"},
                      BadCommandLine{"setWithoutValue",
                                     {"set", "1001", "Width"},
                                     "FEATURE=VALUE: 'Width' is not FEATURE=VALUE (a command: FEATURE= with "
                                     "nothing after it)"},
                      BadCommandLine{"noCommand", {}, "A subcommand is required"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ToolList, refusesAStrayArgument) {
    const auto r = orvynTool({"list", "1001"});
    // The extra argument has to be refused and named, because ignoring it would make "list 1001"
    // look like a list of one camera.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("1001"), std::string::npos) << r.err;
}

TEST(ToolVersion, printsTheNameAndVersionAndNeedsNoSubcommand) {
    const auto r = orvynTool({"--version"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Three string literals joined by the compiler, so ORVYN_VERSION has to be defined as a quoted
    // string.
    EXPECT_EQ(r.out, "orvyn-tool " ORVYN_VERSION "\n");
}

TEST(ToolInfo, showsWhatTheLibraryReadsOfTheCamera) {
    const std::string group = testGroup(2);
    EmulatorProcess cam(testAddress(3), cameraOptions(kDevice, {"--camera-id", "9", "--multicast", "on",
                                                                "--multicast-ip", group}));
    const auto r = orvynTool({"info", std::to_string(kDevice), "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const json info = json::parse(r.out);
    DeviceInfo d{};
    // The same camera is read through the library in this process, so serial number, model and
    // firmware are compared with that answer and not with values fixed in the test.
    ASSERT_EQ(cameraDeviceQuery(selector(kDevice), DEVICE_QUERY_GET_INFO, &d, sizeof d), STATUS_SUCCESS);
    EXPECT_EQ(info["deviceId"], kDevice);
    EXPECT_EQ(info["cameraId"], 9);
    EXPECT_EQ(info["ip"], cam.ip());
    EXPECT_EQ(info["persistentIp"], cam.ip());
    EXPECT_EQ(info["serialNumber"], std::string(d.serialNumber));
    EXPECT_EQ(info["modelName"], std::string(d.modelName));
    // The firmware version packs two numbers into one word, the first in the upper 16 bits:
    // 0x00010002 is shown as 1.2.
    EXPECT_EQ(info["firmwareVersion"],
              std::to_string(d.firmwareVersion >> 16) + "." + std::to_string(d.firmwareVersion & 0xFFFF));
    EXPECT_EQ(info["multicast"], "on");
    EXPECT_EQ(info["multicastGroup"], group);
    EXPECT_EQ(info["multicastSupport"], 3);
    EXPECT_EQ(info["controlled"], false);

    const auto text = orvynTool({"info", std::to_string(kDevice)});
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.out.find("multicastGroup:   " + group + "\n"), std::string::npos) << text.out;
}

TEST(ToolInfo, namesTheStatusForACameraThatDoesNotAnswer) {
    // A camera with another device ID runs, so the status tells that 2999 is missing among the
    // cameras and not that nothing is there to answer.
    EmulatorProcess cam(testAddress(4), cameraOptions(kDevice, {}));
    expectFailure(orvynTool({"info", "2999"}), "STATUS_NO_CAMERA (2)");
}

TEST(ToolMulticast, switchesTheModeAndSetsTheGroupOnTheCamera) {
    // Started with multicast off, so that "on" has to change something. Each step is read back
    // from the camera, since the line the tool prints is no proof of a write.
    EmulatorProcess cam(testAddress(5), cameraOptions(kDevice, {"--multicast", "off"}));
    auto r = orvynTool({"multicast", std::to_string(kDevice), "on"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(getInt(selector(kDevice), MC_GET_MULTICAST_ENABLED), 1);
    EXPECT_EQ(r.out, "multicast of device ID " + std::to_string(kDevice) + ": on\n");

    const std::string group = testGroup(7);
    r = orvynTool({"multicast", std::to_string(kDevice), "group", group});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(getGroup(selector(kDevice)), group);

    r = orvynTool({"multicast", std::to_string(kDevice), "off"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(getInt(selector(kDevice), MC_GET_MULTICAST_ENABLED), 0);
    EXPECT_EQ(getGroup(selector(kDevice)), group);  // the group stays while multicast is off
}

struct MulticastFailure {
    const char *name;
    std::vector<std::string> args;  // after "multicast DEVICE_ID"
    bool heldByAnother;
    std::string expected;  // in the message
    friend void PrintTo(const MulticastFailure &c, std::ostream *os) { *os << c.name; }
};

class ToolMulticastFails : public ::testing::TestWithParam<MulticastFailure> {};

TEST_P(ToolMulticastFails, andLeavesTheCameraAsItWas) {
    const std::string group = testGroup(8);
    EmulatorProcess cam(testAddress(6),
                        cameraOptions(kDevice, {"--multicast", "on", "--multicast-ip", group}));
    // Declared after the camera and so destroyed first: the other program can close the camera
    // while it still answers.
    std::optional<OtherProgram> holder;
    if (GetParam().heldByAnother) holder.emplace(kDevice);
    std::vector<std::string> args{"multicast", std::to_string(kDevice)};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    const auto r = orvynTool(args);
    expectFailure(r, GetParam().expected);
    // Runs while the other program may still hold the camera. Reading the settings needs no
    // control, so the check works in that case too.
    EXPECT_EQ(getInt(selector(kDevice), MC_GET_MULTICAST_ENABLED), 1);
    EXPECT_EQ(getGroup(selector(kDevice)), group);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolMulticastFails,
    ::testing::Values(
        MulticastFailure{"anotherProgramControls", {"off"}, true, "STATUS_ACCESS_DENIED (4)"},
        MulticastFailure{"groupNotMulticast", {"group", "10.1.2.3"}, false, "not a multicast group"},
        MulticastFailure{"groupBaseAddress",
                         {"group", "224.0.0.0"},
                         false,
                         "224.0.0.0 is not a multicast group; it has to lie in 224.0.0.1 to 239.255.255.255"},
        MulticastFailure{"groupNotAnAddress", {"group", "239.1.2"}, false, "not an IPv4 address"},
        MulticastFailure{"groupWithoutAddress", {"group"}, false, "needs the address"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ToolPassive, switchesTheSystemModeAndReportsIt) {
    // Switched off first, so the "on" below is a real change whatever mode an earlier test left.
    setPassive(0);
    auto r = orvynTool({"passive", "on"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(getInt(0, MC_GET_PASSIVE_MODE), 1);
    EXPECT_EQ(r.out, "passive multicast mode: on\n");
    r = orvynTool({"passive", "status"});
    EXPECT_EQ(r.out, "passive multicast mode: on\n");
    r = orvynTool({"passive", "off"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(getInt(0, MC_GET_PASSIVE_MODE), 0);
    r = orvynTool({"passive", "status"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.out, "passive multicast mode: off\n");
}

TEST(ToolPassive, namesTheStatusWhenTheStateFileCannotBeUsed) {
    TempDir dir;
    // A plain file in place of the folder makes every path below it impossible, even for root,
    // which a folder without write permission would not.
    const std::string notAFolder = (dir.path() / "file").string();
    std::FILE *f = std::fopen(notAFolder.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // The variable has to be set already, because a string cannot be built from the null pointer
    // getenv gives for a missing one. It is put back right after the tool ran, before the checks,
    // so later tests find their own folder again.
    const std::string saved = std::getenv("ORVYN_STATE_DIR");
    ::setenv("ORVYN_STATE_DIR", notAFolder.c_str(), 1);
    const auto r = orvynTool({"passive", "on"});
    ::setenv("ORVYN_STATE_DIR", saved.c_str(), 1);
    expectFailure(r, "STATUS_STATE_FILE_ERROR (12)");
}

TEST(ToolVirtual, addsListsAndRemovesADeviceWithTheCameraAddresses) {
    const std::string group = testGroup(3);
    EmulatorProcess cam(testAddress(7),
                        cameraOptions(kDevice, {"--multicast", "on", "--multicast-ip", group}));
    setPassive(1);
    // No address is given: the tool has to take both the camera's address and its group from the
    // camera, which the comparisons below check.
    auto r = orvynTool(
        {"virtual", "add", std::to_string(kDevice), "--camera-id", "42", "--error-handling", "merge-on-new"});
    ASSERT_EQ(r.status, 0) << r.output;
    auto devices = virtualDevices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].cameraId, 42);
    EXPECT_EQ(devices[0].errorHandling, ERROR_HANDLING_MERGE_ON_NEW);
    const auto ip = addressBytes(cam.ip());
    const auto g = addressBytes(group);
    // Both sides hold the four address bytes in the order they are written, so they can be
    // compared one by one.
    EXPECT_TRUE(std::equal(ip.begin(), ip.end(), devices[0].deviceIp));
    EXPECT_TRUE(std::equal(g.begin(), g.end(), devices[0].multicastIp));

    r = orvynTool({"virtual", "list", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const json rows = json::parse(r.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["cameraId"], 42);
    EXPECT_EQ(rows[0]["deviceIp"], cam.ip());
    EXPECT_EQ(rows[0]["multicastIp"], group);
    // The JSON gives the mode as its number, 4 for merge-on-new, where the command line takes the
    // name.
    EXPECT_EQ(rows[0]["errorHandling"], 4);

    r = orvynTool({"virtual", "remove", "42"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(virtualDevices().empty());
    r = orvynTool({"virtual", "list"});
    EXPECT_EQ(r.out, "no virtual devices\n");
}

struct VirtualFailure {
    const char *name;
    std::vector<std::string> cameraExtra;
    // Set through setPassive before the tool runs. The refusal with the mode off needs 0, while
    // the other cases use 1 so that they get as far as their own reason.
    int passive;
    std::vector<std::string> args;  // after "virtual"; DEVICE stands for the camera's device ID
    std::string expected;
    friend void PrintTo(const VirtualFailure &c, std::ostream *os) { *os << c.name; }
};

class ToolVirtualFails : public ::testing::TestWithParam<VirtualFailure> {};

TEST_P(ToolVirtualFails, andAddsNothing) {
    const std::string group = testGroup(4);
    std::vector<std::string> extra{"--multicast-ip", group};
    // The group is set in each case, so a missing one cannot be the reason; what varies on the
    // camera's side is multicast itself and the persistent address.
    extra.insert(extra.end(), GetParam().cameraExtra.begin(), GetParam().cameraExtra.end());
    EmulatorProcess cam(testAddress(8), cameraOptions(kDevice, extra));
    setPassive(GetParam().passive);
    std::vector<std::string> args{"virtual"};
    for (const auto &a : GetParam().args) args.push_back(a == "DEVICE" ? std::to_string(kDevice) : a);
    expectFailure(orvynTool(args), GetParam().expected);
    EXPECT_TRUE(virtualDevices().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolVirtualFails,
    ::testing::Values(
        VirtualFailure{
            "passiveModeOff", {"--multicast", "on"}, 0, {"add", "DEVICE"}, "STATUS_PASSIVE_MODE_OFF (11)"},
        VirtualFailure{
            "multicastOff", {"--multicast", "off"}, 1, {"add", "DEVICE"}, "multicast of the camera"},
        VirtualFailure{"noPersistentIp",
                       {"--multicast", "on", "--persistent-ip", "none"},
                       1,
                       {"add", "DEVICE"},
                       "no persistent IP address"},
        VirtualFailure{"cameraIdOutOfRange",
                       {"--multicast", "on"},
                       1,
                       {"add", "DEVICE", "--camera-id", "300"},
                       "STATUS_INVALID_PARAMETER (5)"},
        VirtualFailure{"unknownCamera", {"--multicast", "on"}, 1, {"add", "2999"}, "STATUS_NO_CAMERA (2)"},
        VirtualFailure{"removeUnknown", {"--multicast", "on"}, 1, {"remove", "77"}, "STATUS_NOT_FOUND (10)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ToolWatch, printsAJsonLineASecondAndTheTotals) {
    EmulatorProcess cam(testAddress(9), cameraOptions(kDevice, {}));
    // The half second keeps the end apart from the full seconds: lines come at about 1 s and 2 s,
    // then the totals at 2.5 s, which makes exactly three.
    const auto r = orvynTool({"watch", std::to_string(kDevice), "--seconds", "2.5", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto text = lines(r.out);
    ASSERT_EQ(text.size(), 3u) << r.out;
    for (int i = 0; i < 2; ++i) {
        const json s = json::parse(text[i]);
        EXPECT_NEAR(s["seconds"].get<double>(), i + 1.0, 0.2);
        // Half and one and a half times the nominal 30: wide enough for a loaded host, yet far
        // from 0 and from a doubled count of 60.
        EXPECT_GT(s["fps"].get<double>(), 15.0) << text[i];
        EXPECT_LT(s["fps"].get<double>(), 45.0) << text[i];
        // At 3 bytes a pixel a frame has 57600 bytes, so 30 fps are 1.728 MB/s. Computing it from
        // the reported rate ties the two columns together; the 0.05 leaves room for rounding, but
        // less than the size of one frame.
        EXPECT_NEAR(s["megabytesPerSecond"].get<double>(), s["fps"].get<double>() * 160 * 120 * 3 / 1e6,
                    0.05);
        EXPECT_FALSE(s.contains("total"));
    }
    const json total = json::parse(text[2]);
    EXPECT_TRUE(total["total"].get<bool>());
    EXPECT_NEAR(total["seconds"].get<double>(), 2.5, 0.3);
    // Of the 75 frames a camera sends in 2.5 s at 30 a second, 40 are asked for, which leaves room
    // for a slow start.
    EXPECT_GE(total["framesComplete"].get<std::uint64_t>(), 40u);
    EXPECT_GE(total["frames"].get<std::uint64_t>(), 40u);
    EXPECT_EQ(total["packetsLost"], 0);
    EXPECT_EQ(total["packetsBad"], 0);
    EXPECT_FALSE(controlled(kDevice)) << "the watch left the camera controlled";
}

TEST(ToolWatch, countsTheLossesOfALossyStream) {
    // Small packets make sure each frame is hit: 57600 bytes need at least 39 packets of 1500, so
    // with every seventh lost a frame misses at least 5. Without resending, no frame would be
    // complete.
    EmulatorProcess cam(testAddress(10), cameraOptions(kDevice, {"--packet-size", "1500", "--mtu", "1500",
                                                                 "--loss", "every:7"}));
    const auto r = orvynTool({"watch", std::to_string(kDevice), "--seconds", "2", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const json total = json::parse(lines(r.out).back());
    // The controller asks for each lost packet again: resent packets show, frames stay complete.
    EXPECT_GT(total["packetsResent"].get<std::uint64_t>(), 0u) << r.out;
    EXPECT_GT(total["framesComplete"].get<std::uint64_t>(), 20u) << r.out;
}

TEST(ToolWatch, printsALineASecondWhenPiped) {
    EmulatorProcess cam(testAddress(11), cameraOptions(kDevice, {}));
    const auto r = orvynTool({"watch", std::to_string(kDevice), "--seconds", "2.5"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The carriage return belongs to the display on a terminal; in a file or a pipe it would spoil
    // the lines.
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    const auto text = lines(r.out);
    ASSERT_EQ(text.size(), 3u) << r.out;
    for (const auto &line : text) {
        EXPECT_NE(line.find(" fps  frames "), std::string::npos) << line;
        EXPECT_NE(line.find(" MB/s"), std::string::npos) << line;
    }
    EXPECT_EQ(text[2].rfind("total ", 0), 0u);
}

TEST(ToolWatch, rewritesOneLineInPlaceOnATerminal) {
    EmulatorProcess cam(testAddress(12), cameraOptions(kDevice, {}));
    int master = -1;
    // The tool decides by the kind of its output whether to rewrite the line, so it has to run on
    // a pseudo-terminal, which a pipe cannot replace.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    // The child must not get back into the test program, or the tests would run on in two
    // processes. If exec fails, _exit leaves at once with 127, which the check of the exit status
    // reports.
    if (pid == 0) {
        ::execl(ORVYN_TOOL_EXE, ORVYN_TOOL_EXE, "watch", std::to_string(kDevice).c_str(), "--seconds", "2.5",
                nullptr);
        ::_exit(127);
    }
    std::string out;
    char buf[512];
    for (;;) {
        // The 10 s limit each wait for output and not the whole run, so they run out when the tool
        // goes silent.
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the tool has gone
        out.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // Two rewrites of one line, then the totals on a line of their own.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\r') - std::count(out.begin(), out.end(), '\n'), 2) << out;
    // This sequence erases to the end of the line, so a shorter line leaves no rest of a longer
    // one behind it.
    EXPECT_NE(out.find("\x1b[K"), std::string::npos);
    EXPECT_NE(out.find("\ntotal "), std::string::npos) << out;
}

TEST(ToolWatch, stopsOnCtrlCWithTheTotalsAndFreesTheCamera) {
    EmulatorProcess cam(testAddress(13), cameraOptions(kDevice, {}));
    // Without --seconds the watch runs until the signal. Its first line is awaited so that the
    // camera is surely open when control is checked and SIGINT is sent.
    ChildProcess watch({ORVYN_TOOL_EXE, "watch", std::to_string(kDevice)});
    ASSERT_TRUE(watch.readLine(10s)) << watch.stderrText();
    EXPECT_TRUE(controlled(kDevice));
    // A normal exit with 0 shows that the signal was handled; a process killed by it would not
    // pass WIFEXITED.
    const int status = watch.stop(SIGINT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string rest;
    while (auto line = watch.readLine(1s)) rest += *line + "\n";
    // A further line between the one read above and the totals would fail here: the text left has
    // to begin with them.
    EXPECT_EQ(rest.rfind("total ", 0), 0u) << rest;
    EXPECT_FALSE(controlled(kDevice)) << "the camera is still controlled after Ctrl-C";
}

class ToolWatchOfADeadCamera : public ::testing::TestWithParam<bool> {};

// kill -9 of the camera mid-watch: the watch says the camera stopped answering and fails, on the
// controller's road and on the client's, instead of printing "0.0 fps" lines and exiting 0.
TEST_P(ToolWatchOfADeadCamera, failsSayingTheCameraStoppedAnswering) {
    const bool virtualRoad = GetParam();
    // Exactly one of the two is filled, so a camera runs on either road. Both are declared before
    // the watch and so outlive it.
    std::optional<ClientBesideMaster> road;
    std::optional<EmulatorProcess> camera;
    std::vector<std::string> args{ORVYN_TOOL_EXE, "watch", std::to_string(kDevice), "--seconds", "20"};
    std::string source = "device ID " + std::to_string(kDevice);
    if (virtualRoad) {
        road.emplace(30, 30, 44);
        args = {ORVYN_TOOL_EXE, "watch", "--virtual", "44", "--seconds", "20"};
        source = "virtual device with camera ID 44";
    } else {
        camera.emplace(testAddress(31), cameraOptions(kDevice, {}));
    }
    ChildProcess watch(args);
    ASSERT_TRUE(watch.readLine(10s)) << watch.stderrText();
    (virtualRoad ? road->camera : *camera).stop(SIGKILL);
    // Shorter than the 20 s the watch was started for, so an exit within this time points to the
    // dead camera and not to the end of the planned run.
    const auto status = watch.wait(15s);
    ASSERT_TRUE(status.has_value()) << "the watch of a dead camera ran on";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    const std::string err = watch.stderrText();
    EXPECT_NE(err.find("orvyn-tool: the camera of " + source + " stopped answering"), std::string::npos)
        << err;
    std::string rest;
    while (auto line = watch.readLine(1s)) rest += *line + "\n";
    // The totals up to the loss are still printed, although the watch failed.
    EXPECT_NE(rest.find("total "), std::string::npos) << rest;
}

INSTANTIATE_TEST_SUITE_P(Roads, ToolWatchOfADeadCamera, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "virtualDevice" : "controller"; });

TEST(ToolWatch, receivesAVirtualDeviceBesideAMaster) {
    ClientBesideMaster road(14, 5, 43);
    const auto r = orvynTool({"watch", "--virtual", "43", "--seconds", "2", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const json total = json::parse(lines(r.out).back());
    // Half of the 60 frames the master's stream carries in 2 s, which leaves time for the open.
    EXPECT_GE(total["frames"].get<std::uint64_t>(), 30u) << r.out;
    EXPECT_EQ(total["packetsBad"], 0);
}

// A controller stalled past the camera's heartbeat timeout (SIGSTOP, as a debugger or an overloaded
// host stalls it) loses control. Once it runs again it takes control back when nobody else took it,
// and the camera streams again to the same group and port: the controller's frames resume, and a
// passive receiver of the group carries on.
constexpr auto kStall = 1200ms;  // more than twice the heartbeat timeout of the camera below
// With a timeout this short a stop of 1.2 s is enough to cost the controller its control; the
// cameras of the other tests keep their default.
const std::vector<std::string> kQuickHeartbeat{"--heartbeat-ms", "500"};

// The watch of a controller with the library's control log on its standard error.
ChildProcess controllerWatch(std::uint32_t deviceId, const std::string &seconds) {
    // Setting the log through env confines it to this child. env replaces itself with the tool, so
    // the pid is the tool's own and SIGSTOP halts the tool.
    return ChildProcess({"/usr/bin/env", "ORVYN_LOG=control:info", ORVYN_TOOL_EXE, "watch",
                         std::to_string(deviceId), "--seconds", seconds, "--json"});
}

// Frames per second a watch received between its last two lines (the totals the last), once it ended.
double finalFps(ChildProcess &watch) {
    // Reads until the watch closes its output, so it returns after the end of the run. Frames are
    // counted from the start, hence the difference: 100 frames at 4 s and 130 at 5 s give 30 a
    // second.
    std::vector<json> lines;
    while (auto line = watch.readLine(15s)) lines.push_back(json::parse(*line));
    // Too few lines for a span. The result of -1 fails the callers' check for more than 20.
    if (lines.size() < 2) return -1;
    const json &a = lines[lines.size() - 2], &b = lines.back();
    return double(b["frames"].get<std::uint64_t>() - a["frames"].get<std::uint64_t>()) /
           (b["seconds"].get<double>() - a["seconds"].get<double>());
}

TEST(ToolWatch, aControllerStalledPastTheHeartbeatTimeoutTakesControlBackAndStreamsOn) {
    std::vector<std::string> options{"--multicast", "on", "--multicast-ip", testGroup(9)};
    options.insert(options.end(), kQuickHeartbeat.begin(), kQuickHeartbeat.end());
    EmulatorProcess cam(testAddress(19), cameraOptions(kDevice, options));
    setPassive(1);
    const auto added = orvynTool({"virtual", "add", std::to_string(kDevice), "--camera-id", "45"});
    ASSERT_EQ(added.status, 0) << added.output;
    ChildProcess master = controllerWatch(kDevice, "5");
    // The master has to stream before the client starts, because a passive open fails at once when
    // the camera does not stream to the group.
    ASSERT_TRUE(master.readLine(10s)) << master.stderrText();
    ChildProcess client({ORVYN_TOOL_EXE, "watch", "--virtual", "45", "--seconds", "3", "--json"});
    std::this_thread::sleep_for(300ms);  // the client's open catches the stream

    // SIGSTOP cannot be caught and halts every thread of the tool, so no heartbeat goes out during
    // the stall.
    ASSERT_EQ(::kill(master.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(kStall);
    ASSERT_EQ(::kill(master.pid(), SIGCONT), 0);

    // Both last spans lie a second or more after the stall.
    EXPECT_GT(finalFps(client), 20.0) << "the passive receiver did not carry on: " << client.stderrText();
    // The client's run is the shorter one, so it is read to its end first; the master's lines wait
    // to be read meanwhile.
    EXPECT_GT(finalFps(master), 20.0) << "the controller's frames did not resume";
    const auto status = master.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << master.stderrText();
    const std::string log = master.stderrText();
    // Both log lines are needed: without them good frame rates could also mean that control was
    // not lost at all.
    EXPECT_NE(log.find("control lost"), std::string::npos) << log;
    EXPECT_NE(log.find("control taken again"), std::string::npos) << log;
    EXPECT_FALSE(controlled(kDevice)) << "the watch left the camera controlled";
}

// The same stall while another program takes the camera: the controller does not take it back; the
// library logs why and the watch ends with the reason, leaving the other program in control.
TEST(ToolWatch, aControllerWhoseCameraAnotherProgramTookDuringAStallSaysSo) {
    EmulatorProcess cam(testAddress(20), cameraOptions(kDevice, kQuickHeartbeat));
    ChildProcess master = controllerWatch(kDevice, "10");  // ends early, with the reason
    ASSERT_TRUE(master.readLine(10s)) << master.stderrText();
    ASSERT_EQ(::kill(master.pid(), SIGSTOP), 0);
    // The camera frees control once the heartbeat timeout passed without a beat.
    std::optional<OtherProgram> other;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The camera refuses the other program as long as the stalled controller still counts, and the
    // constructor of OtherProgram throws then. The loop tries again after 100 ms until the camera
    // is free or 10 s are over.
    while (!other && std::chrono::steady_clock::now() < deadline) {
        try {
            other.emplace(kDevice);
        } catch (const std::runtime_error &) {
            std::this_thread::sleep_for(100ms);
        }
    }
    // Woken up just now, when the other program has the camera; any earlier, the controller could
    // take control back. It comes before the assertion, so a failed one does not leave a stopped
    // process behind.
    ASSERT_EQ(::kill(master.pid(), SIGCONT), 0);
    ASSERT_TRUE(other) << "the camera never came free";

    const auto status = master.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the watch did not end by itself";
    EXPECT_NE(WEXITSTATUS(*status), 0);
    const std::string err = master.stderrText();
    // Two sources are checked: this text comes from the library's log, the next from the tool,
    // with the status that ended the watch.
    EXPECT_NE(err.find("control lost: another program controls it now"), std::string::npos) << err;
    EXPECT_NE(err.find("lost control of device ID 2101: another program took it: STATUS_ACCESS_DENIED (4)"),
              std::string::npos)
        << err;
    // The watch has ended, so the control seen now belongs to the other program.
    EXPECT_TRUE(controlled(kDevice)) << "the other program keeps control";
}

struct WatchFailure {
    const char *name;
    std::vector<std::string> args;
    std::string expected;
    friend void PrintTo(const WatchFailure &c, std::ostream *os) { *os << c.name; }
};

class ToolWatchFails : public ::testing::TestWithParam<WatchFailure> {};

TEST_P(ToolWatchFails, withTheReason) {
    EmulatorProcess cam(testAddress(15), cameraOptions(kDevice, {}));
    // With the mode on, camera ID 77 fails because no such virtual device exists, and not because
    // passive receiving is switched off.
    setPassive(1);
    expectFailure(orvynTool(GetParam().args), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolWatchFails,
    ::testing::Values(WatchFailure{"unknownCamera", {"watch", "2999"}, "STATUS_NO_CAMERA (2)"},
                      WatchFailure{"noVirtualDevice",
                                   {"watch", "--virtual", "77", "--seconds", "1"},
                                   "STATUS_NO_CAMERA (2)"},
                      WatchFailure{"noCameraNamed", {"watch", "--seconds", "1"}, "needs DEVICE_ID"},
                      WatchFailure{"snapshotUnknownCamera",
                                   {"snapshot", "2999", "/tmp/orvyn-never-written.png"},
                                   "STATUS_NO_CAMERA (2)"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ToolSnapshot, writesAFrameOfTheTestPatternToAPng) {
    EmulatorProcess cam(testAddress(16), cameraOptions(kDevice, {}));
    TempDir dir;
    const std::string file = (dir.path() / "frame.png").string();
    const auto r = orvynTool({"snapshot", std::to_string(kDevice), file});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto picture = readPng(file);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 160u);
    EXPECT_EQ(picture->height, 120u);
    // The pattern carries its frame number, so reading one back shows that the pixels came through
    // the file as the camera sent them.
    EXPECT_TRUE(patternFrameNumber(*picture)) << "the PNG does not hold the camera's test pattern";
    EXPECT_FALSE(controlled(kDevice));
}

// A grey camera's frame is written as a grey picture, a Bayer camera's in colour; both hold the pattern.
TEST(ToolSnapshot, writesGreyForAGreyCameraAndColourForABayerCamera) {
    for (const auto &[format, grey] : {std::pair{"Mono8", true}, {"Mono12p", true}, {"BayerRG8", false}}) {
        // Each pass ends its camera at the closing brace, so the next one can use the same address
        // and device ID.
        EmulatorProcess cam(testAddress(19), cameraOptions(kDevice, {"--pixel-format", format}));
        TempDir dir;
        const std::string file = (dir.path() / "frame.png").string();
        const auto r = orvynTool({"snapshot", std::to_string(kDevice), file});
        ASSERT_EQ(r.status, 0) << r.output;
        const auto picture = readPng(file);
        ASSERT_TRUE(picture) << format;
        // Tells how the file itself stores the picture: 8-bit and packed 12-bit grey both have to
        // end up grey, a Bayer image in colour.
        EXPECT_EQ(picture->storedGrey, grey) << format;
        EXPECT_TRUE(patternFrameNumber(*picture)) << format << ": the PNG does not hold the test pattern";
    }
}

TEST(ToolSnapshot, writesAFrameOfAVirtualDevice) {
    ClientBesideMaster road(17, 6, 44);
    TempDir dir;
    const std::string file = (dir.path() / "virtual.png").string();
    const auto r = orvynTool({"snapshot", "--virtual", "44", file});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto picture = readPng(file);
    ASSERT_TRUE(picture);
    EXPECT_TRUE(patternFrameNumber(*picture));
}

TEST(ToolSnapshot, failsForAFileThatCannotBeWritten) {
    EmulatorProcess cam(testAddress(18), cameraOptions(kDevice, {}));
    TempDir dir;
    // The folder "missing" is not created, so the file cannot be opened for writing. The last
    // check then shows that this way out releases the camera as well.
    const std::string file = (dir.path() / "missing" / "frame.png").string();
    const auto r = orvynTool({"snapshot", std::to_string(kDevice), file});
    expectFailure(r, "cannot write " + file);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(controlled(kDevice));
}

namespace {

// The value the camera's feature `name` holds, read through the camera API of this process.
std::string featureValue(std::uint32_t deviceId, const std::string &name) {
    char answer[4096] = {};
    EXPECT_EQ(cameraFeatureQuery(selector(deviceId), FEATURE_QUERY_GET, name.c_str(), answer, sizeof answer,
                                 nullptr),
              STATUS_SUCCESS);
    const json a = json::parse(answer);
    // One feature is asked for, so its answer is the first entry. A refused read carries no value,
    // and the text "(refused)" then shows up in the caller's failed comparison.
    return a.at(0).value("value", std::string("(refused)"));
}

// Categories are listed among the features of the category above them, so this finds both. The
// pointer leads into the given JSON, which has to outlive it; null means there is no such name.
const json *featureIn(const json &category, const std::string &name) {
    for (const auto &f : category["features"])
        if (f["name"] == name) return &f;
    return nullptr;
}

}  // namespace

TEST(ToolFeatures, listsTheSfncCategoriesWithValuesAccessAndRanges) {
    EmulatorProcess cam(testAddress(44), cameraOptions(kDevice, {}));
    const auto r = orvynTool({"features", std::to_string(kDevice), "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    const json tree = json::parse(r.out);
    ASSERT_EQ(tree["categories"].size(), 1u);
    const json &root = tree["categories"][0];
    for (const char *category :
         {"DeviceControl", "ImageFormatControl", "AcquisitionControl", "TransportLayerControl"})
        EXPECT_TRUE(featureIn(root, category)) << category << " missing from " << r.out;
    const json *image = featureIn(root, "ImageFormatControl");
    ASSERT_TRUE(image);
    const json *width = featureIn(*image, "Width");
    ASSERT_TRUE(width);
    EXPECT_EQ((*width)["value"], "160");
    EXPECT_EQ((*width)["access"], "RW");
    // The largest width is the one the camera was started with, so it follows kSmall.
    EXPECT_EQ((*width)["max"], 160);
    EXPECT_EQ((*width)["inc"], 1);
    const json *format = featureIn(*image, "PixelFormat");
    ASSERT_TRUE(format);
    EXPECT_EQ((*format)["value"], "RGB8");
    EXPECT_NE(std::find((*format)["entries"].begin(), (*format)["entries"].end(), "Mono8"),
              (*format)["entries"].end());
    const json *device = featureIn(root, "DeviceControl");
    ASSERT_TRUE(device);
    EXPECT_EQ((*featureIn(*device, "DeviceSerialNumber"))["access"], "RO");

    const auto text = orvynTool({"features", std::to_string(kDevice)});
    ASSERT_EQ(text.status, 0) << text.output;
    EXPECT_NE(text.out.find("\n  ImageFormatControl\n"), std::string::npos) << text.out;
    // The smallest width is taken from the JSON, so the two forms of output are held against each
    // other and not against a fixed number.
    EXPECT_NE(text.out.find("\n    Width: 160  (RW, Integer, " + std::to_string((*width)["min"].get<int>()) +
                            "..160 inc 1)\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("\n    PixelFormat: RGB8  (RW, Enumeration: Mono8 | "), std::string::npos)
        << text.out;
    EXPECT_FALSE(controlled(kDevice)) << "reading the features took control";
}

TEST(ToolGet, printsTheValuesAndNamesAnUnknownFeature) {
    EmulatorProcess cam(testAddress(45), cameraOptions(kDevice, {"--pixel-format", "Mono8"}));
    const auto r = orvynTool({"get", std::to_string(kDevice), "Width", "Height", "PixelFormat"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.out, "Width: 160\nHeight: 120\nPixelFormat: Mono8\n");

    // One name is known and one is not: the known one is still answered, in the order asked, while
    // the exit code and the message report the other.
    const auto unknown = orvynTool({"get", std::to_string(kDevice), "Width", "Colour", "--json"});
    EXPECT_EQ(unknown.status, 1) << unknown.output;
    const json answer = json::parse(unknown.out);
    EXPECT_EQ(answer[0]["value"], "160");
    EXPECT_EQ(answer[1]["reason"], "unknown node");
    EXPECT_EQ(unknown.err, "orvyn-tool: cannot get Colour from device ID " + std::to_string(kDevice) +
                               ": no feature named \"Colour\"\n");
}

TEST(ToolSet, writesUnderControlReadsBackAndTheStreamFollows) {
    // Started larger than the shared 160 x 120, since a width above the one the camera starts with
    // is refused and 320 x 240 has to fit.
    EmulatorProcess cam(testAddress(46), {"--device-id", std::to_string(kDevice), "--width", "640",
                                          "--height", "480", "--fps", "30"});
    const auto r = orvynTool({"set", std::to_string(kDevice), "Width=320", "Height=240"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.out, "Width: 320\nHeight: 240\n");
    EXPECT_FALSE(controlled(kDevice)) << "set left the camera controlled";
    // A new process has no memory of the write, so its answer has to come from the camera.
    const auto got = orvynTool({"get", std::to_string(kDevice), "Width"});
    EXPECT_EQ(got.out, "Width: 320\n") << got.output;

    TempDir dir;
    const std::string file = (dir.path() / "frame.png").string();
    // The picture shows that the stream itself changed and not just the register.
    const auto shot = orvynTool({"snapshot", std::to_string(kDevice), file});
    ASSERT_EQ(shot.status, 0) << shot.output;
    const auto picture = readPng(file);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 240u);

    const auto info = orvynTool({"info", std::to_string(kDevice), "--json"});
    ASSERT_EQ(info.status, 0) << info.output;
    const json i = json::parse(info.out);
    EXPECT_EQ(i["width"], 320);
    EXPECT_EQ(i["height"], 240);
    EXPECT_EQ(i["pixelFormat"], "RGB8");
}

TEST(ToolSet, runsACommandGivenWithNothingAfterTheEqualsSign) {
    EmulatorProcess cam(testAddress(47), cameraOptions(kDevice, {}));
    const auto r = orvynTool({"set", std::to_string(kDevice), "TimestampLatch=", "--json"});
    ASSERT_EQ(r.status, 0) << r.output;
    // Compared as parsed JSON, so spacing and the order of the keys do not matter.
    EXPECT_EQ(json::parse(r.out), json::parse(R"([{"name":"TimestampLatch","value":"executed"}])"));
}

struct RefusedSet {
    const char *name;
    std::vector<std::string> assignments;
    std::string message;  // after "orvyn-tool: cannot set "
    bool whileStreaming = false;
    friend void PrintTo(const RefusedSet &c, std::ostream *os) { *os << c.name; }
};

class ToolSetRefused : public ::testing::TestWithParam<RefusedSet> {};

// A write the camera refuses: one message naming the feature and why, exit 1, and the camera keeps
// what it held.
TEST_P(ToolSetRefused, namesTheFeatureAndTheReasonAndWritesNothing) {
    const auto &c = GetParam();
    EmulatorProcess cam(testAddress(48), cameraOptions(kDevice, {}));
    std::optional<StreamingMaster> master;
    // The watching tool both streams and holds control, which the two cases marked for it need:
    // one is refused for the control, the other for the running acquisition.
    if (c.whileStreaming) master.emplace(kDevice);
    std::vector<std::string> args{"set", std::to_string(kDevice)};
    args.insert(args.end(), c.assignments.begin(), c.assignments.end());
    const auto r = orvynTool(args);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "orvyn-tool: cannot set " + c.message + "\n");
    // Ends the stream before the camera is read back, so the values are those it keeps once the
    // other program has gone.
    master.reset();
    EXPECT_EQ(featureValue(kDevice, "Width"), "160");
    EXPECT_EQ(featureValue(kDevice, "PixelFormat"), "RGB8");
    // It stays empty, as at the start, even in the case that names DeviceUserID before the refused
    // Width; a tool that wrote one feature after the other would leave "lab" here.
    EXPECT_EQ(featureValue(kDevice, "DeviceUserID"), "");
}

// The middle of most expected messages in the table: "Width to 80", then this, then the reason.
const std::string kOn = " on device ID " + std::to_string(kDevice) + ": ";

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolSetRefused,
    ::testing::Values(
        RefusedSet{"unknownFeature",
                   {"Colour=red"},
                   "Colour to red" + kOn + "no feature named \"Colour\" (nothing was written)"},
        RefusedSet{"outOfRange",
                   {"Width=4000"},
                   "Width to 4000" + kOn + "Width: 4000 is outside 32..160 (nothing was written)"},
        RefusedSet{"notANumber",
                   {"Width=wide"},
                   "Width to wide" + kOn + "Width: \"wide\" is no integer (nothing was written)"},
        RefusedSet{"noSuchEntry",
                   {"PixelFormat=RGB9"},
                   "PixelFormat to RGB9" + kOn + "PixelFormat: has no entry \"RGB9\" (nothing was written)"},
        RefusedSet{"readOnly",
                   {"PayloadSize=1"},
                   "PayloadSize to 1" + kOn + "PayloadSize: read-only (nothing was written)"},
        // Writable while it acquires, but another program holds control.
        RefusedSet{"whileAnotherControls",
                   {"DeviceUserID=lab"},
                   "features of device ID " + std::to_string(kDevice) +
                       ": STATUS_ACCESS_DENIED (4): another program controls the camera",
                   true},
        // The check before any write: DeviceUserID, writable meanwhile, is not written either.
        RefusedSet{"lockedWhileAcquiring",
                   {"DeviceUserID=lab", "Width=80"},
                   "Width to 80" + kOn +
                       "Width: locked (by ImageFormatLocked); cameras lock such features while they acquire: "
                       "stop the stream and try again (nothing was written)",
                   true}),
    [](const auto &info) { return std::string(info.param.name); });

// A camera's name that is not UTF-8 (set here through DeviceUserID, which discovery reports as the
// user-defined name): the JSON of info and get carries U+FFFD for the stray byte instead of aborting.
TEST(ToolJson, writesACameraStringThatIsNoUtf8WithAReplacementCharacter) {
    EmulatorProcess cam(testAddress(49), cameraOptions(kDevice, {}));
    // The byte F8 occurs nowhere in UTF-8. The escape ends before the l, which is no hex digit, so
    // the value is this one byte and then "lab".
    const auto set = orvynTool({"set", std::to_string(kDevice), "DeviceUserID=\xF8lab"});
    ASSERT_EQ(set.status, 0) << set.output;
    // The first three bytes are U+FFFD in UTF-8, one character for the one stray byte; the letters
    // after it have to stay.
    const std::string shown = "\xEF\xBF\xBDlab";
    const auto info = orvynTool({"info", std::to_string(kDevice), "--json"});
    ASSERT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(json::parse(info.out)["userName"], shown);
    const auto get = orvynTool({"get", std::to_string(kDevice), "DeviceUserID", "--json"});
    ASSERT_EQ(get.status, 0) << get.output;
    EXPECT_EQ(json::parse(get.out)[0]["value"], shown);
}
