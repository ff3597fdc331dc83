// orvyn-camera started on a damaged --state file: it says so on stderr, serves with defaults, never
// crashes, and the next change it saves is a sound file that a restarted camera loads. A FIFO or a
// device in the file's place is not read at all: a camera that blocked on it would never get ready, and
// the test would fail on the 30 s wait for "ready". On a full disk a change it cannot save is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>

#include "emulator/persistent_state.h"
#include "emulator_process.h"
#include "protocol/gvcp.h"
#include "protocol/registers.h"
#include "raw_controller.h"

using namespace orvyn::emulator;
using namespace orvyn::protocol;
using namespace orvyn::testing;
using namespace std::chrono_literals;

namespace {

// The user and group the camera drops to. The same number stands as text in the setpriv arguments
// of Camera, and the two must agree, or the folder handed over by chown belongs to someone else.
constexpr uid_t kNobody = 65534;

// Takes control and writes the camera ID, as a controlling program does; the camera saves it.
void changeCameraId(const std::string &ip, std::uint32_t cameraId) {
    // Control is taken before the ID is written and given back last. An empty optional is unequal
    // to 0, so a missing status fails too, and EXPECT lets the release run even after a failed
    // write.
    RawController controller(ip);
    EXPECT_EQ(controller.writeStatus({{reg::CCP, reg::CCP_CONTROL}}), std::optional<std::uint16_t>(0));
    EXPECT_EQ(controller.writeStatus({{reg::CAMERA_ID, cameraId}}), std::optional<std::uint16_t>(0));
    EXPECT_EQ(controller.writeStatus({{reg::CCP, 0}}), std::optional<std::uint16_t>(0));
}

// orvyn-camera on `ip` with `--state path`; as root it runs as nobody, so file permissions hold.
class Camera {
public:
    Camera(const std::string &ip, const std::filesystem::path &state, bool unprivileged) {
        std::vector<std::string> argv;
        // Root ignores file permissions, so a file of mode 0 would still be readable to it. A test
        // run by an ordinary user needs no prefix.
        if (unprivileged && ::geteuid() == 0)
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        for (const std::string &a :
             {std::string(ORVYN_CAMERA_EXE), std::string("--ip"), ip, std::string("--gvcp-port"),
              std::to_string(processPort()), std::string("--state"), state.string(),
              std::string("--heartbeat-ms"), std::string("1000")})
            argv.push_back(a);
        // The process is optional because its arguments must be put together first: prefix, then
        // the camera's command line, which setpriv executes.
        process_.emplace(argv);
        const auto line = process_->readLine(30s);
        // rfind with position 0 matches at the start of the line only. Without that line within 30
        // s the constructor throws, with the camera's stderr as the reason.
        if (!line || line->rfind("ready", 0) != 0)
            throw std::runtime_error("orvyn-camera did not get ready: " + process_->stderrText());
        ready_ = *line;
    }
    const std::string &ready() const { return ready_; }
    std::string stderrText() { return process_->stderrText(); }
    int stop() { return process_->stop(SIGTERM); }

private:
    std::optional<ChildProcess> process_;
    std::string ready_;
};

// Returns the text that saveSettings itself writes, taken from a folder of its own. It turns
// multicast on, which the test later expects to be off, so a value taken over from this text would
// show.
std::string soundFile(std::uint32_t cameraId) {
    TempDir dir;
    PersistentSettings s;
    s.cameraId = cameraId;
    s.multicastEnabled = true;
    const auto path = (dir.path() / "s.json").string();
    if (!saveSettings(path, s)) throw std::runtime_error("cannot save");
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// camera starts.
void writeText(const std::filesystem::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One row of the table below. The flags are given by position, so "false, false, true" sets
// needsRoot alone.
struct DamageCase {
    const char *name;
    std::function<void(const std::filesystem::path &)> damage;
    std::string message;    // what stderr names after "state file PATH: "
    bool obstacle = false;  // nothing can be saved until it is taken away
    bool unprivileged = false;
    bool needsRoot = false;  // making a device node needs root
};

// GoogleTest finds this by argument type and prints the row's name instead of its raw bytes.
void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.name;
}

class CameraStateDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(CameraStateDamage, isReportedServedWithDefaultsAndTheNextChangeSavesASoundFile) {
    const DamageCase &c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    TempDir dir;
    // The camera may run as nobody and must create its state file here. With a file of mode 0 it
    // is the folder's permission that lets it put a new one in place.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    }
    const auto path = dir.path() / "camera.json";
    c.damage(path);
    // The address follows from the name and uses a number from 0 to 199, which keeps it clear of
    // the 231 of the full-disk test.
    const std::string ip = testAddress(static_cast<int>(std::hash<std::string>{}(c.name) % 200));
    {
        // The block ends the first camera before its file is examined and before a second one
        // starts on the same address.
        Camera cam(ip, path, c.unprivileged);
        EXPECT_NE(cam.ready().find("camera-id=1"), std::string::npos) << "defaults: " << cam.ready();
        const std::string err = cam.stderrText();
        EXPECT_NE(err.find("state file " + path.string() + ": " + c.message), std::string::npos) << err;
        // With a directory in the way, a save has already failed by the time the camera is ready.
        // It is removed before the change, which could not be saved otherwise.
        if (c.obstacle) {
            EXPECT_NE(err.find("cannot save state"), std::string::npos) << err;
            std::filesystem::remove_all(path);
        }
        changeCameraId(ip, 42);
        EXPECT_EQ(cam.stop(), 0) << "a clean exit, not a crash: " << cam.stderrText();
    }
    // This follows symbolic links, so a link still pointing to /dev/null would fail here, as would
    // a FIFO left in place.
    ASSERT_TRUE(std::filesystem::is_regular_file(path));
    const LoadResult saved = loadSettings(path.string());
    EXPECT_EQ(saved.problem, "");
    EXPECT_EQ(saved.settings.cameraId, 42u);
    EXPECT_EQ(saved.settings.multicastEnabled, false) << "the damaged file's values are not taken";

    // A second start proves that the saved file is good for the camera itself: it reports ID 42
    // and has no complaint about the state file.
    Camera again(ip, path, c.unprivileged);
    EXPECT_NE(again.ready().find("camera-id=42"), std::string::npos) << again.ready();
    EXPECT_EQ(again.stderrText().find("state file"), std::string::npos) << again.stderrText();
    EXPECT_EQ(again.stop(), 0);
}

// A row's name becomes the end of the test's name, so it must be unique and made of letters,
// digits or underscores. Changing it also changes the address used.
INSTANTIATE_TEST_SUITE_P(
    Table, CameraStateDamage,
    ::testing::Values(
        DamageCase{"empty", [](const auto &p) { writeText(p, ""); }, "not a JSON object"},
        DamageCase{"truncated",
                   [](const auto &p) {
                       // Half of the text lacks the closing brace, so ID 77 must not appear and
                       // the default 1 is served.
                       const std::string sound = soundFile(77);
                       writeText(p, sound.substr(0, sound.size() / 2));
                   },
                   "not a JSON object"},
        DamageCase{"garbage", [](const auto &p) { writeText(p, std::string("\x00\xff{\x13\"cam", 8)); },
                   "not a JSON object"},
        DamageCase{
            "wrongTypes",
            [](const auto &p) {
                writeText(p, R"({"cameraId": "77", "multicastEnabled": 1, "multicastIp": "10.0.0.1",
                                        "persistentIp": 5, "userName": 42})");
            },
            "bad persistentIp; bad cameraId; multicastIp is not a multicast address; bad multicastEnabled; "
            "bad userName"},
        DamageCase{"huge", [](const auto &p) { writeText(p, std::string(4u << 20, '[')); },
                   "larger than 1 MiB"},
        DamageCase{"directoryInItsPlace", [](const auto &p) { std::filesystem::create_directory(p); },
                   "cannot read it (Is a directory)", true},
        DamageCase{"fifoInItsPlace", [](const auto &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
                   "cannot read it (a FIFO, not a regular file)"},
        DamageCase{"linkToTheNullDeviceInItsPlace",
                   [](const auto &p) { std::filesystem::create_symlink("/dev/null", p); },
                   "cannot read it (a character device, not a regular file)"},
        DamageCase{"characterDeviceInItsPlace",
                   [](const auto &p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
                   "cannot read it (a character device, not a regular file)", false, false, true},
        DamageCase{"unreadable",
                   [](const auto &p) {
                       // The text goes in before the mode is cleared, since an ordinary user could
                       // not open the file for writing afterwards.
                       writeText(p, soundFile(77));
                       ::chmod(p.c_str(), 0);
                   },
                   "cannot read it (Permission denied)", false, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A file that cannot be opened gives an empty string, not an error.
std::string readWhole(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fills the file system that holds `folder` until a write fails for want of space.
void fill(const std::filesystem::path &folder) {
    // Flushing after each 4096-byte block makes a full disk show at once and ends the loop.
    // Nothing else bounds it, so it is meant for a small file system: 64 KiB is full after at most
    // 16 blocks.
    std::ofstream out(folder / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
}

TEST(CameraStateOnAFullDisk, aChangeThatCannotBeSavedIsRefusedAndTheRegisterKeepsItsValue) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs in a mount namespace needs root";
    // The camera runs in a mount namespace of its own with a 64 KiB tmpfs on the state's folder; the
    // test reaches that folder through the camera's /proc/PID/root.
    TempDir dir;
    const auto state = dir.path() / "camera.json";
    const std::string ip = testAddress(231);
    // The shell takes the folder as $0 and the camera's command line as "$@". unshare and exec
    // replace the process without a fork, so the child's PID is the camera's own.
    EmulatorProcess cam(ip, {"--state", state.string(), "--heartbeat-ms", "1000"}, 20s,
                        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                         "mount -t tmpfs -o size=64k orvyn-full \"$0\" && exec \"$@\"", dir.path().string()});
    // This path resolves in the camera's mount namespace and exists only while the camera runs, so
    // all checks through it come before the stop.
    const std::filesystem::path inside =
        "/proc/" + std::to_string(cam.process().pid()) + "/root" + dir.path().string();
    const std::string before = readWhole(inside / "camera.json");
    ASSERT_NE(before.find("\"cameraId\": 1"), std::string::npos) << before;
    // This must hold before the disk is filled: if the mount had not stayed private to the camera,
    // the two views of the folder would be the same.
    ASSERT_FALSE(std::filesystem::exists(state)) << "the test's own view of the folder is not the tmpfs";
    fill(inside);

    // This controller lives to the end of the test, so the control taken here also serves the
    // repeated write.
    RawController controller(ip);
    EXPECT_EQ(controller.writeStatus({{reg::CCP, reg::CCP_CONTROL}}), std::optional<std::uint16_t>(0));
    EXPECT_EQ(controller.writeStatus({{reg::CAMERA_ID, 42}}),
              std::optional<std::uint16_t>(static_cast<std::uint16_t>(GvcpStatus::Error)));
    // Reading back shows that the refused 42 did not stay in the register while the file kept 1.
    EXPECT_EQ(controller.read(reg::CAMERA_ID), std::optional<std::uint32_t>(1));
    EXPECT_EQ(readWhole(inside / "camera.json"), before) << "the saved state is untouched";
    const std::string err = cam.process().stderrText();
    EXPECT_NE(err.find("cannot save state"), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_NE(err.find("refused a write of register"), std::string::npos) << err;
    // Each comparison adds 0 or 1, so this counts the entries that are neither the state file nor
    // the filler.
    std::size_t leftovers = 0;
    for (const auto &e : std::filesystem::directory_iterator(inside))
        leftovers += e.path().filename() != "camera.json" && e.path().filename() != "filler";
    EXPECT_EQ(leftovers, 0u) << "no temporary file is left";

    // With room again the same write is saved.
    std::filesystem::remove(inside / "filler");
    EXPECT_EQ(controller.writeStatus({{reg::CAMERA_ID, 42}}), std::optional<std::uint16_t>(0));
    EXPECT_EQ(controller.read(reg::CAMERA_ID), std::optional<std::uint32_t>(42));
    EXPECT_EQ(loadSettings((inside / "camera.json").string()).settings.cameraId,
              std::optional<std::uint32_t>(42));
    EXPECT_EQ(cam.stop(), 0) << cam.process().stderrText();
}

}  // namespace
