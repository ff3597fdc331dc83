// orvyn-camera's options, its state file, and the process: ready line, clean exit, damaged state.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "emulator/camera_options.h"
#include "emulator/persistent_state.h"
#include "emulator_process.h"

using namespace orvyn::emulator;
using namespace orvyn::testing;
using namespace std::chrono_literals;

namespace {

// Runs the real command-line parser on the given arguments, with the program name put in front as
// argv[0]. The argv pointers point into the strings of args, so args must not change once they are
// collected. Normal output and error text are joined in that order into output, so a test sees one
// string whichever stream was used. An empty result means the program should stop, and code then
// tells why.
std::optional<CameraOptions> parse(std::vector<std::string> args, int &code, std::string *output = nullptr) {
    args.insert(args.begin(), "orvyn-camera");
    std::vector<const char *> argv;
    for (auto &a : args) argv.push_back(a.c_str());
    std::ostringstream out, err;
    auto o = parseCameraOptions(static_cast<int>(argv.size()), argv.data(), out, err, code);
    if (output) *output = out.str() + err.str();
    return o;
}

// Gives the whole file as text for failure messages; a file that cannot be opened gives an empty
// string.
std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(CameraOptions, defaultsAndExplicitMarks) {
    int code = -1;
    auto o = parse({}, code);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->ip, 0x7F000001u);
    EXPECT_EQ(o->gvcpPort, 3956);
    EXPECT_EQ(o->deviceId, 1001u);
    // Without --persistent-ip the persistent address follows the camera's own, which is why "none"
    // has to be a separate value that gives 0 further down.
    EXPECT_EQ(o->persistentIp, o->ip);
    EXPECT_EQ(o->multicastIp, 0xEFFF0A01u);
    EXPECT_EQ(o->packetSize, 8192u);
    EXPECT_EQ(o->linkMbps, 0u) << "unpaced unless asked";
    EXPECT_FALSE(o->multicastGiven);
    // The loss text splits at its colons into kind, fraction and seed, so random:0.25:7 drops a
    // quarter of the packets with seed 7. --multicast sets both the value and the mark that it was
    // given, which the defaults leave false.
    o = parse({"--ip", "127.3.4.5", "--persistent-ip", "none", "--multicast", "on", "--loss", "random:0.25:7",
               "--link-mbps", "1000"},
              code);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->persistentIp, 0u);
    EXPECT_TRUE(o->multicast && o->multicastGiven);
    EXPECT_EQ(o->loss.kind, LossSpec::Kind::Random);
    EXPECT_DOUBLE_EQ(o->loss.fraction, 0.25);
    EXPECT_EQ(o->loss.seed, 7u);
    EXPECT_EQ(o->linkMbps, 1000u);
}

// The packet size a camera starts with fits its link unless one was asked for; --mtu bounds the link.
TEST(CameraOptions, fitToNetworkStartsWithAPacketSizeTheLinkCarries) {
    struct Case {
        std::vector<std::string> args;
        int interfaceMtu;
        int mtu;
        std::uint32_t packetSize;
    };
    // The default of 8192 is lowered to 1500 on a 1500 link but stays on a 9000 link, where it
    // already fits. --mtu 1400 caps a 9000 interface, and the packet size follows it down. A size
    // given with --packet-size is kept as it is, even 9000 on a link of 1500.
    for (const auto &c :
         {Case{{}, 1500, 1500, 1500}, Case{{}, 9000, 9000, 8192}, Case{{"--mtu", "1400"}, 9000, 1400, 1400},
          Case{{"--packet-size", "9000"}, 1500, 1500, 9000},
          Case{{"--packet-size", "1000"}, 1500, 1500, 1000}}) {
        int code = -1;
        auto o = parse(c.args, code);
        ASSERT_TRUE(o);
        orvyn::net::InterfaceAddress network{"eth0", 0x0A4D0001, 0xFFFFFF00, c.interfaceMtu, true, false};
        fitToNetwork(*o, network);
        EXPECT_EQ(o->network.mtu, c.mtu) << c.interfaceMtu;
        EXPECT_EQ(o->packetSize, c.packetSize) << c.interfaceMtu;
    }
}

TEST(CameraOptions, versionPrintsTheNameAndVersionAndStops) {
    int code = -1;
    std::string text;
    // No options come back although nothing went wrong: the caller must read code 0 as "done, exit
    // cleanly" and any other code as a failure.
    EXPECT_FALSE(parse({"--version"}, code, &text));
    EXPECT_EQ(code, 0);
    // The text holds both streams, so the exact match also shows that nothing was written to the
    // error stream.
    EXPECT_EQ(text, "orvyn-camera " ORVYN_VERSION "\n");
}

TEST(CameraOptions, helpListsEveryOptionAndBadValuesFail) {
    int code = -1;
    std::string text;
    for (auto good : std::vector<std::vector<std::string>>{
             {"--device-id", "32767"}, {"--device-id", "1"}, {"--multicast-ip", "224.0.0.1"}})
        EXPECT_TRUE(parse(good, code)) << good[0] << " " << good[1];
    EXPECT_FALSE(parse({"--help"}, code, &text));
    EXPECT_EQ(code, 0);
    for (const char *name :
         {"--ip", "--gvcp-port", "--device-id", "--camera-id", "--persistent-ip", "--multicast",
          "--multicast-ip", "--multicast-support", "--width", "--height", "--fps", "--packet-size", "--state",
          "--firmware-outdated", "--upload-ms", "--loss", "--heartbeat-ms", "--link-mbps"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
    for (auto bad : std::vector<std::vector<std::string>>{{"--ip", "300.1.1.1"},
                                                          {"--multicast-ip", "10.0.0.1"},
                                                          {"--multicast-ip", "224.0.0.0"},
                                                          {"--device-id", "32768"},
                                                          {"--device-id", "33769"},
                                                          {"--device-id", "0"},
                                                          {"--multicast", "maybe"},
                                                          {"--loss", "every:0"},
                                                          {"--camera-id", "255"},
                                                          {"--heartbeat-ms", "10"},
                                                          {"--link-mbps", "-1"},
                                                          {"--no-such-option"}}) {
        EXPECT_FALSE(parse(bad, code)) << bad[0];
        EXPECT_NE(code, 0);
    }
}

// The persistent subnet a camera starts with is its interface's own mask unless the state file saved one.
TEST(PersistentState, subnetDefaultsToTheInterfaceMask) {
    int code = -1;
    auto o = parse({"--ip", "127.0.0.1"}, code);
    ASSERT_TRUE(o);
    o->network.netmask = 0xFFFFFF00;  // as on a /24 interface
    // The empty braces stand for a state file that saved nothing, so the mask of the interface is
    // used. The second mask, 0xFFFF0000, shows that the value is taken from the interface and is
    // not a fixed /24.
    EXPECT_EQ(mergeSettings(*o, {}).persistentSubnet, 0xFFFFFF00u);
    o->network.netmask = 0xFFFF0000;
    EXPECT_EQ(mergeSettings(*o, {}).persistentSubnet, 0xFFFF0000u);
    LoadedSettings saved;
    // A /28 differs from the /16 the interface has at this point, so the result can only have come
    // from the saved settings.
    saved.persistentSubnet = 0xFFFFFFF0u;
    EXPECT_EQ(mergeSettings(*o, saved).persistentSubnet, 0xFFFFFFF0u) << "a saved subnet is kept";
}

TEST(PersistentState, saveThenLoadRoundTripsAndDamageIsReported) {
    TempDir dir;
    auto path = (dir.path() / "s.json").string();
    PersistentSettings s;
    s.persistentIp = 0x7F010203;
    s.cameraId = 17;
    s.multicastEnabled = true;
    s.multicastIp = 0xE1020304;
    s.firmwareVersion = 0x00020003;
    s.userName = "left";
    const auto saved = saveSettings(path, s);
    ASSERT_TRUE(saved) << saved.error().text;
    auto loaded = loadSettings(path);
    EXPECT_EQ(loaded.problem, "");
    EXPECT_EQ(loaded.settings.persistentIp, 0x7F010203u);
    EXPECT_EQ(loaded.settings.cameraId, 17u);
    EXPECT_EQ(loaded.settings.multicastEnabled, true);
    EXPECT_EQ(loaded.settings.multicastIp, 0xE1020304u);
    EXPECT_EQ(loaded.settings.userName, "left");
    // Saving goes through a temporary file named after the path and the process id; a successful
    // save must leave none behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp." + std::to_string(::getpid())));

    std::ofstream(path) << "{\"cameraId\": 999, \"multicastIp\": \"10.0.0.1\", \"multicastEnabled\": true}";
    loaded = loadSettings(path);
    EXPECT_NE(loaded.problem, "");
    EXPECT_FALSE(loaded.settings.cameraId);
    EXPECT_FALSE(loaded.settings.multicastIp);
    EXPECT_EQ(loaded.settings.multicastEnabled, true) << "the sound fields are kept";
    // Text that cannot be parsed at all must also be reported as a problem.
    std::ofstream(path) << "{ not json";
    EXPECT_NE(loadSettings(path).problem, "");
}

TEST(CameraProcess, damagedStateIsReportedAndReplacedByDefaults) {
    TempDir dir;
    auto path = dir.path() / "camera.json";
    std::ofstream(path) << "\x01\x02 garbage {";
    EmulatorProcess cam(testAddress(201), {"--state", path.string(), "--device-id", "4001"});
    EXPECT_NE(cam.process().stderrText().find("state file"), std::string::npos);
    // By the time the camera is up it must have written a sound file over the garbage, because the
    // file is read here while the process still runs. The multicast address found in it is the
    // default, 239.255.10.1.
    auto loaded = loadSettings(path.string());
    EXPECT_EQ(loaded.problem, "") << slurp(path);
    EXPECT_EQ(loaded.settings.multicastIp, 0xEFFF0A01u);
    // stop returns the raw wait status, and 0 there means a normal exit with code 0; death by the
    // signal itself would give another value.
    EXPECT_EQ(cam.stop(SIGINT), 0) << "SIGINT ends it cleanly";
}

TEST(CameraProcess, readyLineNamesAddressAndSigtermEndsCleanly) {
    EmulatorProcess cam(testAddress(202), {"--device-id", "4002"});
    EXPECT_NE(cam.readyLine().find("ip=" + cam.ip()), std::string::npos);
    EXPECT_NE(cam.readyLine().find("device-id=4002"), std::string::npos);
    int status = cam.stop(SIGTERM);
    // WEXITSTATUS has a meaning only after a normal exit, so this check has to stop the test
    // first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CameraProcess, portInUseIsAnErrorNotAHang) {
    EmulatorProcess first(testAddress(203), {});
    // The second camera gets the address and port that the first one holds, and first stays alive
    // to the end of the test so that the port remains taken.
    ChildProcess second({ORVYN_CAMERA_EXE, "--ip", first.ip(), "--gvcp-port", std::to_string(processPort())});
    // The wait is bounded: a camera that hangs gives an empty status after 20 s and fails the next
    // line, so the test itself cannot hang.
    auto status = second.wait(20s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    EXPECT_NE(second.stderrText().find("bind"), std::string::npos);
}
