// The passive multicast registry: validation, statuses, init and mode, damaged files, atomic replace,
// and several processes changing it at once without losing a change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "lib/log.h"
#include "lib/passive_registry.h"
#include "stderr_capture.h"

using namespace orvyn::camera;
namespace fs = std::filesystem;

namespace {

VirtualDeviceConfig device(int cameraId, int errorHandling = 1, std::uint8_t mc0 = 239) {
    VirtualDeviceConfig d{};
    d.deviceIp[0] = 127;
    d.deviceIp[1] = 0;
    d.deviceIp[2] = 0;
    d.deviceIp[3] = 7;
    d.multicastIp[0] = mc0;
    d.multicastIp[1] = 255;
    d.multicastIp[2] = 10;
    d.multicastIp[3] = 1;
    d.cameraId = cameraId;
    d.errorHandling = errorHandling;
    return d;
}

// How a refusal's log line names the device: "5 (camera 127.0.0.7, group 239.255.10.1)".
std::string deviceText(const VirtualDeviceConfig &d) {
    // Taking the array by reference keeps its length of 4 in the type. std::to_string gets each
    // octet as an integer; streaming a std::uint8_t would print a character instead.
    const auto ip = [](const std::uint8_t(&b)[4]) {
        return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
               std::to_string(b[3]);
    };
    return std::to_string(d.cameraId) + " (camera " + ip(d.deviceIp) + ", group " + ip(d.multicastIp) + ")";
}

// A file that cannot be opened gives an empty text, the same as an empty file, so a test that
// cares about the difference must check for existence itself.
std::string slurp(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// This writes in place and goes around the registry's own locking and replacing, which is how the
// tests plant damaged or older content. The stream closes on return, so the text is in the file
// before the next read.
void writeFile(const fs::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::trunc);
    out << text;
}

// Every test gets a fresh directory of its own. The state directory below it is not created here,
// so the registry has to make it, and tests that need it earlier create it themselves.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so it needs a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/orvyn-registry-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ / "state";
    }
    void TearDown() override {
        // With an error code remove_all reports a failure instead of throwing, so a failed
        // clean-up does not fail the test.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // Each call builds a new object on the same directory. What one object stored reaches the next
    // through the state file, as it would between two processes.
    PassiveRegistry registry() const { return PassiveRegistry(dir_); }
    // The mode goes on first because adding a device is refused while it is off. The checks are
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    PassiveRegistry onWithDevices(std::initializer_list<int> ids) {
        auto r = registry();
        EXPECT_EQ(r.setPassiveMode(1), Outcome::Ok);
        for (int id : ids) EXPECT_EQ(r.addVirtualDevice(device(id)), Outcome::Ok);
        return r;
    }
    // Reads through a new registry object, so the result is what is stored. The set makes
    // comparisons independent of the order of the devices in the file.
    std::set<int> ids() const {
        PassiveState s;
        EXPECT_EQ(registry().read(s), Outcome::Ok);
        std::set<int> out;
        for (const auto &d : s.virtualDevices) out.insert(d.cameraId);
        return out;
    }

    fs::path root_;
    fs::path dir_;
};

}  // namespace

TEST(Registry, statusesMapOneToOneOntoTheApi) {
    EXPECT_EQ(toApiStatus(Outcome::Ok), STATUS_SUCCESS);
    EXPECT_EQ(toApiStatus(Outcome::InvalidParameter), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(toApiStatus(Outcome::AlreadyExists), STATUS_ALREADY_EXISTS);
    EXPECT_EQ(toApiStatus(Outcome::NotFound), STATUS_NOT_FOUND);
    EXPECT_EQ(toApiStatus(Outcome::PassiveModeOff), STATUS_PASSIVE_MODE_OFF);
    EXPECT_EQ(toApiStatus(Outcome::StateFileError), STATUS_STATE_FILE_ERROR);
}

// The arguments are tried in order: the first path is used as it stands, the second gets an orvyn
// directory below it, and without either the fallback lies in /tmp. The user number in the
// fallback's name, 5 giving /tmp/orvyn-5, keeps users of the shared /tmp apart.
TEST(Registry, defaultDirectoryFollowsTheEnvironmentOrder) {
    EXPECT_EQ(defaultStateDirectory("/x/state", "/run/user/5", 5), fs::path("/x/state"));
    EXPECT_EQ(defaultStateDirectory("", "/run/user/5", 5), fs::path("/run/user/5/orvyn"));
    EXPECT_EQ(defaultStateDirectory(nullptr, nullptr, 5), fs::path("/tmp/orvyn-5"));
    EXPECT_EQ(defaultStateDirectory(nullptr, "", 1000), fs::path("/tmp/orvyn-1000"));
}

struct ValidationCase {
    const char *name;
    VirtualDeviceConfig device;
    bool valid;
    const char *reason = "";  // what the log line of a refused add says
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ValidationCase &c, std::ostream *os) {
    *os << c.name;
}

class RegistryValidation : public ::testing::TestWithParam<ValidationCase> {};

namespace {

// Works on its own copy and returns it, so a table row can change fields that device() has no
// argument for. The lambdas in the table capture nothing and therefore convert to the plain
// function pointer.
VirtualDeviceConfig with(VirtualDeviceConfig d, void (*change)(VirtualDeviceConfig &)) {
    change(d);
    return d;
}

}  // namespace

TEST_P(RegistryValidation, addAcceptsOnlyValidRecords) {
    const auto &c = GetParam();
    // The check is tested twice, by itself and through addVirtualDevice, so the two cannot drift
    // apart.
    EXPECT_EQ(isValidVirtualDevice(c.device), c.valid);
    char tmpl[] = "/tmp/orvyn-registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    {
        PassiveRegistry r(tmpl);
        // The mode must be on, or each add would fail with PassiveModeOff before its record
        // mattered. It is set before the capture starts, so the captured text belongs to the add
        // alone.
        ASSERT_EQ(r.setPassiveMode(1), Outcome::Ok);
        configureLogging("registry:warn");
        const std::string log = orvyn::testing::stderrOf([&] {
            EXPECT_EQ(r.addVirtualDevice(c.device), c.valid ? Outcome::Ok : Outcome::InvalidParameter);
        });
        configureLogging(nullptr);
        // One line, with the reason, for a refused add; nothing for an accepted one.
        EXPECT_EQ(log, c.valid ? std::string()
                               : "orvyn: add virtual device " + deviceText(c.device) +
                                     " refused: INVALID_PARAMETER: " + c.reason + "\n");
        // The outcome alone is not enough: a refused record must not reach the file either.
        PassiveState s;
        ASSERT_EQ(r.read(s), Outcome::Ok);
        EXPECT_EQ(s.virtualDevices.size(), c.valid ? 1u : 0u);
    }
    fs::remove_all(tmpl);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistryValidation,
    ::testing::Values(
        ValidationCase{"typical", device(100), true}, ValidationCase{"cameraIdLowest", device(1), true},
        ValidationCase{"cameraIdHighest", device(254), true},
        ValidationCase{"cameraIdZero", device(0), false, "cameraId 0 not in 1..254"},
        ValidationCase{"cameraId255", device(255), false, "cameraId 255 not in 1..254"},
        ValidationCase{"cameraIdNegative", device(-1), false, "cameraId -1 not in 1..254"},
        ValidationCase{"errorHandling4", device(5, 4), true},
        ValidationCase{"errorHandling0", device(5, 0), false, "errorHandling 0 not in 1..4"},
        ValidationCase{"errorHandling5", device(5, 5), false, "errorHandling 5 not in 1..4"},
        ValidationCase{"multicast224", device(5, 1, 224), true},
        ValidationCase{"multicast223", device(5, 1, 223), false,
                       "multicastIp 223.255.10.1 not in 224.0.0.1..239.255.255.255"},
        ValidationCase{"multicast240", device(5, 1, 240), false,
                       "multicastIp 240.255.10.1 not in 224.0.0.1..239.255.255.255"},
        ValidationCase{"multicastZero", device(5, 1, 0), false,
                       "multicastIp 0.255.10.1 not in 224.0.0.1..239.255.255.255"},
        ValidationCase{
            "multicastBase224000",
            with(device(5), [](VirtualDeviceConfig &d) { std::memcpy(d.multicastIp, "\xE0\0\0\0", 4); }),
            false, "multicastIp 224.0.0.0 not in 224.0.0.1..239.255.255.255"},
        ValidationCase{"twoFieldsAtOnce", device(0, 9), false,
                       "cameraId 0 not in 1..254; errorHandling 9 not in 1..4"},
        ValidationCase{"deviceIpZero",
                       with(device(5), [](VirtualDeviceConfig &d) { std::memset(d.deviceIp, 0, 4); }), false,
                       "deviceIp 0.0.0.0 names no camera"},
        ValidationCase{"deviceIpOnlyLastOctet",
                       with(device(5),
                            [](VirtualDeviceConfig &d) {
                                std::memset(d.deviceIp, 0, 4);
                                d.deviceIp[3] = 1;
                            }),
                       true},
        ValidationCase{"deviceIpBroadcast",
                       with(device(5), [](VirtualDeviceConfig &d) { std::memset(d.deviceIp, 255, 4); }),
                       false, "deviceIp 255.255.255.255 names no camera"},
        ValidationCase{"deviceIpMulticast",
                       with(device(5),
                            [](VirtualDeviceConfig &d) {
                                // A multicast group is a valid multicastIp but cannot be the
                                // address of one camera, so the same range is refused in this
                                // field.
                                const std::uint8_t group[4] = {239, 1, 2, 3};
                                std::memcpy(d.deviceIp, group, 4);
                            }),
                       false, "deviceIp 239.1.2.3 names no camera"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RegistryTest, missingFileIsTheEmptyStateAndTheDirectoryIsCreatedPrivate) {
    // Starting at -1 shows that the call really writes the 0 and does not merely leave the
    // variable alone.
    int mode = -1;
    EXPECT_EQ(registry().getPassiveMode(mode), Outcome::Ok);
    EXPECT_EQ(mode, 0);
    // Asking for the mode was enough to create the directory, with access for the owner alone. It
    // creates no state file, as the last check shows. The mask 0777 drops the file type bits that
    // st_mode also holds.
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(fs::exists(registry().statePath()));
}

TEST_F(RegistryTest, addNeedsThePassiveModeOn) {
    auto r = registry();
    configureLogging("registry:warn");
    const std::string log = orvyn::testing::stderrOf(
        [&] { EXPECT_EQ(r.addVirtualDevice(device(100)), Outcome::PassiveModeOff); });
    configureLogging(nullptr);
    // The line ends with the path of the state file, so a user whose programs use different state
    // directories can see which one has the mode off.
    EXPECT_EQ(log, "orvyn: add virtual device " + deviceText(device(100)) +
                       " refused: PASSIVE_MODE_OFF: the passive multicast mode is off in " +
                       r.statePath().string() + "\n");
    ASSERT_EQ(r.setPassiveMode(1), Outcome::Ok);
    EXPECT_EQ(r.addVirtualDevice(device(100)), Outcome::Ok);
    ASSERT_EQ(r.setPassiveMode(0), Outcome::Ok);
    EXPECT_EQ(r.addVirtualDevice(device(101)), Outcome::PassiveModeOff);
    // Devices outlive the mode: switching it off removes none.
    EXPECT_EQ(ids(), (std::set<int>{100}));
}

TEST_F(RegistryTest, duplicateCameraIdIsRefusedAndTheFirstKept) {
    // The second add differs from the first in its error handling, 3 against 1, so the lookup at
    // the end can tell which record was kept.
    auto r = onWithDevices({100});
    configureLogging("registry:warn");
    const std::string log = orvyn::testing::stderrOf(
        [&] { EXPECT_EQ(r.addVirtualDevice(device(100, 3)), Outcome::AlreadyExists); });
    configureLogging(nullptr);
    // The line names the device that holds the camera ID and the file it lives in.
    EXPECT_EQ(log,
              "orvyn: add virtual device " + deviceText(device(100, 3)) +
                  " refused: ALREADY_EXISTS: camera ID 100 is the virtual device of camera 127.0.0.7, group "
                  "239.255.10.1, error handling 1 (remove it first) in " +
                  r.statePath().string() + "\n");
    VirtualDeviceConfig found{};
    ASSERT_EQ(r.findVirtualDevice(100, found), Outcome::Ok);
    EXPECT_EQ(found.errorHandling, 1);
}

TEST_F(RegistryTest, removeByCameraIdAndUnknownIsNotFound) {
    auto r = onWithDevices({100, 101, 102});
    EXPECT_EQ(r.removeVirtualDevice(101), Outcome::Ok);
    // Removing the same ID twice is reported, not ignored: the second call finds nothing and
    // returns NotFound, like an ID that was never added.
    EXPECT_EQ(r.removeVirtualDevice(101), Outcome::NotFound);
    EXPECT_EQ(r.removeVirtualDevice(7), Outcome::NotFound);
    EXPECT_EQ(ids(), (std::set<int>{100, 102}));
    // Removal does not need the passive mode.
    ASSERT_EQ(r.setPassiveMode(0), Outcome::Ok);
    EXPECT_EQ(r.removeVirtualDevice(100), Outcome::Ok);
    EXPECT_EQ(ids(), (std::set<int>{102}));
}

TEST_F(RegistryTest, findReturnsTheWholeRecord) {
    auto r = registry();
    ASSERT_EQ(r.setPassiveMode(1), Outcome::Ok);
    // Camera ID, error handling, group and device address all differ from the defaults of
    // device(), so a field that was lost or filled in on the way makes the comparison fail.
    auto d = device(42, 4, 238);
    d.deviceIp[3] = 200;
    ASSERT_EQ(r.addVirtualDevice(d), Outcome::Ok);
    VirtualDeviceConfig found{};
    // The lookup goes through a second object, so the record has to come from the stored state and
    // not from anything r may remember.
    ASSERT_EQ(PassiveRegistry(dir_).findVirtualDevice(42, found), Outcome::Ok);
    EXPECT_EQ(std::memcmp(&found, &d, sizeof d), 0);
    EXPECT_EQ(r.findVirtualDevice(43, found), Outcome::NotFound);
}

TEST_F(RegistryTest, passiveModeReadsBackAsZeroOrOne) {
    auto r = registry();
    int mode = -1;
    // The mode is a plain int in the interface, and 7 is stored as 1. A state file that holds 2 is
    // refused as damaged, so the value has to be normalised before it is written.
    ASSERT_EQ(r.setPassiveMode(7), Outcome::Ok);
    ASSERT_EQ(r.getPassiveMode(mode), Outcome::Ok);
    EXPECT_EQ(mode, 1);
    ASSERT_EQ(r.setPassiveMode(0), Outcome::Ok);
    ASSERT_EQ(r.getPassiveMode(mode), Outcome::Ok);
    EXPECT_EQ(mode, 0);
}

TEST_F(RegistryTest, initIsAFlagThatNeedsTheModeOn) {
    auto r = registry();
    PassiveState s;
    // Like adding a device, init is refused while the mode is off, and it succeeds as soon as the
    // mode is on.
    EXPECT_EQ(r.init(), Outcome::PassiveModeOff);
    ASSERT_EQ(r.setPassiveMode(1), Outcome::Ok);
    EXPECT_EQ(r.init(), Outcome::Ok);
    EXPECT_EQ(r.init(), Outcome::Ok);  // a second client starting up
    ASSERT_EQ(r.read(s), Outcome::Ok);
    EXPECT_TRUE(s.initialized);
    EXPECT_EQ(r.deinit(), Outcome::Ok);  // one deinit clears it, however many inits came
    ASSERT_EQ(r.read(s), Outcome::Ok);
    EXPECT_FALSE(s.initialized);
    // Clearing a flag that is already clear is no error, so a client may call deinit without
    // knowing whether another one did so before.
    EXPECT_EQ(r.deinit(), Outcome::Ok);
    ASSERT_EQ(r.init(), Outcome::Ok);
    // Switching the mode off clears the flag as well, although it keeps the devices. After
    // switching it on again a client has to call init anew.
    ASSERT_EQ(r.setPassiveMode(0), Outcome::Ok);
    ASSERT_EQ(r.read(s), Outcome::Ok);
    EXPECT_FALSE(s.initialized);
}

TEST_F(RegistryTest, stateOutlivesTheObjectAndTheFileIsPrivate) {
    { onWithDevices({5, 6}); }
    EXPECT_EQ(ids(), (std::set<int>{5, 6}));
    struct stat st {};
    ASSERT_EQ(::stat(registry().statePath().c_str(), &st), 0);
    // Only the owner may read or write the file, in addition to the private directory around it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, replaceIsAtomicAndLeavesNoTemporaryFiles) {
    auto r = onWithDevices({1});
    const auto path = r.statePath();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // A reader that opened the old file keeps reading the old state whole: the file is replaced, not
    // rewritten in place.
    std::ifstream held(path);
    ASSERT_EQ(r.addVirtualDevice(device(2)), Outcome::Ok);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A different inode number proves that a new file took the old one's name. The open stream
    // keeps the old inode in use, so its number cannot be given to the new file by chance.
    EXPECT_NE(before.st_ino, after.st_ino);
    // The old file is read only now, after the change, through the stream opened before it. It
    // must show device 1 and no trace of device 2.
    std::stringstream old;
    old << held.rdbuf();
    EXPECT_NE(old.str().find("\"cameraId\": 1"), std::string::npos);
    EXPECT_EQ(old.str().find("\"cameraId\": 2"), std::string::npos);
    // The lock file may stay next to the state file; anything else would be a temporary file left
    // behind by a replace.
    for (const auto &entry : fs::directory_iterator(dir_)) {
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(name == "passive-multicast.json" || name == "passive-multicast.lock") << name;
    }
}

struct DamageCase {
    const char *name;
    std::string content;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.name;
}

class RegistryDamaged : public ::testing::TestWithParam<DamageCase> {};

TEST_P(RegistryDamaged, readsReportTheErrorAndTheNextChangeWritesASoundFile) {
    char tmpl[] = "/tmp/orvyn-registry-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    {
        PassiveRegistry r(dir);
        ASSERT_EQ(r.setPassiveMode(1), Outcome::Ok);
        // The file is sound and holds device 9 before it is overwritten, so the checks below show
        // what the damage costs: the device is gone even though it was stored correctly.
        ASSERT_EQ(r.addVirtualDevice(device(9)), Outcome::Ok);
        writeFile(r.statePath(), GetParam().content);

        int mode = -1;
        PassiveState s;
        VirtualDeviceConfig found{};
        EXPECT_EQ(r.getPassiveMode(mode), Outcome::StateFileError);
        // On an error the caller's variable keeps its value, so a caller that ignores the outcome
        // does not get a mode that looks read.
        EXPECT_EQ(mode, -1);
        EXPECT_EQ(r.read(s), Outcome::StateFileError);
        EXPECT_EQ(r.findVirtualDevice(9, found), Outcome::StateFileError);
        // A change that fails leaves the file as it is.
        EXPECT_EQ(r.removeVirtualDevice(9), Outcome::NotFound);
        // A change treats the damaged file as the empty state, so removing device 9 finds nothing
        // and gives NotFound instead of StateFileError. The comparison shows that not a byte was
        // written on the way.
        EXPECT_EQ(slurp(r.statePath()), GetParam().content);

        // The next change starts from the empty state and writes a sound file.
        ASSERT_EQ(r.setPassiveMode(1), Outcome::Ok);
        ASSERT_EQ(r.read(s), Outcome::Ok);
        EXPECT_EQ(s.passiveMode, 1);
        // The damaged content is not salvaged: after the next successful change the mode is 1 and
        // the device list is empty, and the lost devices must be added again.
        EXPECT_TRUE(s.virtualDevices.empty());
        EXPECT_EQ(r.addVirtualDevice(device(9)), Outcome::Ok);
    }
    fs::remove_all(dir);
}

// The first rows are not a complete JSON object, the others parse but hold missing, mistyped or
// impossible values. One bad device makes the whole file an error; the good entries are not loaded
// alone. The binary row passes its length of 4, because its first byte is zero and would otherwise
// end the string at once. The camera ID 4000000000 does not fit a 32-bit int, so it has to be
// checked before it is narrowed.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryDamaged,
    ::testing::Values(
        DamageCase{"empty", ""},
        DamageCase{"truncated", "{\"passiveMode\": 1, \"initialized\": false, \"virtualDevices\": [{\"camer"},
        DamageCase{"notJson", "passive=1\n"}, DamageCase{"binary", std::string("\x00\xff\x13\x37", 4)},
        DamageCase{"array", "[]"},
        DamageCase{"modeAString", R"({"passiveMode": "on", "initialized": false, "virtualDevices": []})"},
        DamageCase{"modeTwo", R"({"passiveMode": 2, "initialized": false, "virtualDevices": []})"},
        DamageCase{"noDevices", R"({"passiveMode": 1, "initialized": false})"},
        DamageCase{
            "deviceWithoutIp",
            R"({"passiveMode": 1, "initialized": false, "virtualDevices": [{"cameraId": 3, "errorHandling": 1, "multicastIp": "239.1.1.1"}]})"},
        DamageCase{
            "deviceBadAddress",
            R"({"passiveMode": 1, "initialized": false, "virtualDevices": [{"cameraId": 3, "errorHandling": 1, "deviceIp": "127.0.0.300", "multicastIp": "239.1.1.1"}]})"},
        DamageCase{
            "deviceNotMulticast",
            R"({"passiveMode": 1, "initialized": false, "virtualDevices": [{"cameraId": 3, "errorHandling": 1, "deviceIp": "127.0.0.3", "multicastIp": "10.1.1.1"}]})"},
        DamageCase{
            "deviceIdOutOfRange",
            R"({"passiveMode": 1, "initialized": false, "virtualDevices": [{"cameraId": 4000000000, "errorHandling": 1, "deviceIp": "127.0.0.3", "multicastIp": "239.1.1.1"}]})"},
        DamageCase{
            "duplicateIds",
            R"({"passiveMode": 1, "initialized": false, "virtualDevices": [{"cameraId": 3, "errorHandling": 1, "deviceIp": "127.0.0.3", "multicastIp": "239.1.1.1"}, {"cameraId": 3, "errorHandling": 2, "deviceIp": "127.0.0.4", "multicastIp": "239.1.1.2"}]})"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RegistryTest, refusesADirectoryOthersMayWrite) {
    ASSERT_TRUE(fs::create_directories(dir_));
    // The mode is set by chmod because directories are created subject to the umask, which could
    // take away the very write bits this test needs.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    auto r = registry();
    EXPECT_EQ(r.setPassiveMode(1), Outcome::StateFileError);
    int mode = -1;
    // Reading is refused as well as writing: where others may write, they could have replaced the
    // file, so its content is not used.
    EXPECT_EQ(r.getPassiveMode(mode), Outcome::StateFileError);
    EXPECT_FALSE(fs::exists(r.statePath()));
}

TEST_F(RegistryTest, aPathThatIsAFileIsAStateFileError) {
    writeFile(root_ / "plain", "x");
    // The path exists but is no directory, so no state file can be created below it. This comes
    // back as an outcome and not as an exception.
    PassiveRegistry r(root_ / "plain");
    EXPECT_EQ(r.setPassiveMode(1), Outcome::StateFileError);
}

TEST_F(RegistryTest, concurrentAddAndRemoveFromSeveralProcessesLosesNothing) {
    // Six processes, each adding 30 camera IDs of its own and removing every third again, with the
    // passive mode switched on by all of them as they go. Every change must survive.
    constexpr int kProcesses = 6;
    constexpr int kEach = 30;
    ASSERT_EQ(registry().setPassiveMode(1), Outcome::Ok);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child must leave through _exit and not return. Returning would run the rest of the
        // test and TearDown in the child, which would delete the directory while the other
        // processes still use it. It reports by its exit code, since a failed EXPECT there would
        // not reach the parent.
        if (pid == 0) {
            PassiveRegistry r(dir_);
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                // Processes lie 40 apart and use 30 IDs each, so they never collide: process 0
                // takes 1 to 30, process 1 takes 41 to 70. The largest is 1 + 5 * 40 + 29 = 230,
                // still within 1 to 254.
                const int id = 1 + p * 40 + i;
                if (r.addVirtualDevice(device(id)) != Outcome::Ok) ++failures;
                // Setting the mode again changes nothing by itself, but it is one more change of
                // the shared state. Done without the lock around both reading and writing, it
                // could put back an older device list and lose another process's add.
                if (r.setPassiveMode(1) != Outcome::Ok) ++failures;
                // At i = 2 the device added at i = 1 is removed, at i = 5 that of i = 4, and so
                // on. Each process removes 10 of its own 30 and leaves 20.
                if (i % 3 == 2 && r.removeVirtualDevice(id - 1) != Outcome::Ok) ++failures;
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        // Every child is waited for before the state is read, so the comparison sees the final
        // result and no process is still writing.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a process saw a failed change";
    }
    // The same rule from the other side: the IDs with i % 3 == 1 were removed. For process 0 that
    // leaves 1, 3, 4, 6 and so on, 120 devices over all six processes.
    std::set<int> expected;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kEach; ++i)
            if (i % 3 != 1) expected.insert(1 + p * 40 + i);
    EXPECT_EQ(ids(), expected);
}

TEST_F(RegistryTest, aStoredDeviceIpThatAddRefusesStillLoads) {
    // Files written before device IPs were checked as one camera's address keep their devices.
    fs::create_directories(dir_);
    // The permissions are set explicitly because a directory that others may write is refused, and
    // what create_directories leaves depends on the umask.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    writeFile(registry().statePath(),
              R"({"version":1,"passiveMode":1,"initialized":false,"virtualDevices":[)"
              R"({"cameraId":7,"deviceIp":"255.255.255.255","multicastIp":"239.1.1.7","errorHandling":1}]})");
    PassiveState s;
    ASSERT_EQ(registry().read(s), Outcome::Ok);
    ASSERT_EQ(s.virtualDevices.size(), 1u);
    EXPECT_EQ(s.virtualDevices[0].cameraId, 7);
}
