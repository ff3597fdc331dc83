// The host's camera state: device IDs given by MAC address from 1 up and kept across instances, no number
// given twice by processes assigning at once, multicast mode and group per camera, and a damaged file
// refused and left as it is.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/host_state.h"

using namespace orvyn::camera;
namespace fs = std::filesystem;

namespace {

// Each test gets its own fresh directory, and HostState is built anew on it for every call, so a
// number can only carry over from one call to the next through the file on disk.
class HostStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this must be a writable array, and
        // afterwards it holds the path that was really made.
        char pattern[] = "/tmp/orvyn-host-state-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // The state directory is a child that does not exist yet, so tests that skip writeFile
        // start with neither directory nor file and HostState has to make both. TearDown removes
        // the parent and everything below it.
        dir_ = fs::path(pattern) / "state";
    }
    void TearDown() override { fs::remove_all(dir_.parent_path()); }

    // The last two octets are free to vary: mac(1) is 00:11:22:33:00:01 and mac(3, 2) is
    // 00:11:22:33:02:03.
    static orvyn::net::MacAddress mac(std::uint8_t last, std::uint8_t high = 0) {
        return {0x00, 0x11, 0x22, 0x33, high, last};
    }
    // Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
    // text search rather than a crash.
    std::string fileText() const {
        std::ifstream in(dir_ / "cameras.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void writeFile(const std::string &text) const {
        fs::create_directories(dir_);
        // Replaces the mode outright with owner-only access, so the directory does not depend on
        // the umask of the test run.
        fs::permissions(dir_, fs::perms::owner_all);
        // The stream is a temporary: it is flushed and closed at the end of this statement, so a
        // HostState built next reads the whole text.
        std::ofstream(dir_ / "cameras.json") << text;
    }

    fs::path dir_;
};

}  // namespace

TEST_F(HostStateTest, givesDeviceIdsFromOneUpByMacAndKeepsThemAcrossInstances) {
    HostCamera a, b, again;
    ASSERT_EQ(HostState(dir_).assign(mac(1), {}, a), Outcome::Ok);
    // The file holds device ID 1 and the list names 1, 2 and 3, so the first free one is 4. For
    // camera IDs the 1 comes from the file alone and 2 and 3 from the list, which shows that both
    // sources count.
    ASSERT_EQ(HostState(dir_).assign(mac(2), {.deviceIds = {1, 2, 3}, .cameraIds = {2, 3}}, b), Outcome::Ok);
    EXPECT_EQ(a.deviceId, 1u);
    EXPECT_EQ(b.deviceId, 4u) << "device IDs cameras of ours answer with are passed over";
    EXPECT_EQ(a.cameraId, 1u);
    EXPECT_EQ(b.cameraId, 4u) << "camera IDs held in the file or by cameras of ours are passed over";
    // A MAC already in the file gets its stored numbers back and no second record, hence the two
    // records read below.
    ASSERT_EQ(HostState(dir_).assign(mac(1), {}, again), Outcome::Ok);
    EXPECT_EQ(again.deviceId, 1u);
    EXPECT_EQ(again.cameraId, 1u);

    std::vector<HostCamera> all;
    ASSERT_EQ(HostState(dir_).read(all), Outcome::Ok);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].mac, mac(1));
    EXPECT_NE(fileText().find("\"00:11:22:33:00:02\""), std::string::npos) << fileText();
    // Equality on the masked bits demands exactly mode 0600, so one extra bit for group or others
    // fails the test.
    EXPECT_EQ(fs::status(dir_ / "cameras.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(HostStateTest, setDeviceIdRefusesANumberAnotherCameraHoldsAndOneOutOfRange) {
    HostCamera a, b;
    ASSERT_EQ(HostState(dir_).assign(mac(1), {}, a), Outcome::Ok);
    ASSERT_EQ(HostState(dir_).assign(mac(2), {}, b), Outcome::Ok);
    std::string why;
    EXPECT_EQ(HostState(dir_).setDeviceId(mac(2), 1, why), Outcome::AlreadyExists);
    EXPECT_NE(why.find("00:11:22:33:00:01"), std::string::npos) << why;
    // These are the nearest values outside the accepted range of 1 to 0x7FFF, whose upper end is
    // taken below.
    for (std::uint32_t bad : {0u, 0x8000u}) {
        why.clear();
        EXPECT_EQ(HostState(dir_).setDeviceId(mac(2), bad, why), Outcome::InvalidParameter) << bad;
    }
    why.clear();
    EXPECT_EQ(HostState(dir_).setDeviceId(mac(2), 0x7FFF, why), Outcome::Ok) << why;
    // Unlike the multicast setters, setDeviceId makes a record for an unknown MAC. It gets the
    // next free camera ID as well, 3 here because the first two cameras hold 1 and 2.
    EXPECT_EQ(HostState(dir_).setDeviceId(mac(3), 77, why), Outcome::Ok) << "a record is made";
    std::vector<HostCamera> all;
    ASSERT_EQ(HostState(dir_).read(all), Outcome::Ok);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1].deviceId, 0x7FFFu);
    EXPECT_EQ(all[2].deviceId, 77u);
    EXPECT_EQ(all[2].cameraId, 3u);
    // The file now holds device IDs 1, 0x7FFF and 77, so the lowest free one is 2. Assigning fills
    // gaps instead of counting on from the largest.
    HostCamera freed;
    ASSERT_EQ(HostState(dir_).assign(mac(4), {}, freed), Outcome::Ok);
    EXPECT_EQ(freed.deviceId, 2u) << "the number the renumbered camera gave up is free again";
}

// Processes that assign at once (each its own MACs) never hand out one number twice.
TEST_F(HostStateTest, processesAssigningAtOnceGiveNoNumberTwice) {
    constexpr int kProcesses = 4, kEach = 12;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child reports through its exit status, since a gtest failure recorded here would
        // stay in its own copy of memory. It must leave by _exit: returning from the test body
        // would run TearDown and delete the directory its siblings still use.
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kEach; ++i) {
                HostCamera c;
                // The process number goes into the fifth octet and the loop counter into the
                // sixth, so no two children share a MAC. After one failure the remaining assigns
                // are skipped.
                ok = ok &&
                     HostState(dir_).assign(mac(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(p)),
                                            {}, c) == Outcome::Ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    // Every child has to be finished before the file is read, or the record count below could be
    // taken too early.
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<HostCamera> all;
    ASSERT_EQ(HostState(dir_).read(all), Outcome::Ok);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kProcesses * kEach));
    // Sets drop duplicates, so a set as large as the list proves that each number was given once.
    std::set<std::uint32_t> deviceIds, cameraIds;
    for (const auto &c : all) {
        deviceIds.insert(c.deviceId);
        cameraIds.insert(c.cameraId);
    }
    EXPECT_EQ(deviceIds.size(), all.size());
    EXPECT_EQ(cameraIds.size(), all.size());
    // With 4 processes of 12 assigns there are 48 different numbers; counted from 1, a largest of
    // 48 leaves no room for a gap.
    EXPECT_EQ(*deviceIds.rbegin(), static_cast<std::uint32_t>(kProcesses * kEach)) << "from 1 up, no gaps";
}

class DamagedHostState : public HostStateTest, public ::testing::WithParamInterface<const char *> {};

// The text is compared before and after all three calls, so a refusal must come before anything is
// written. Replacing a damaged file with an empty state would lose the numbers already given out.
TEST_P(DamagedHostState, isRefusedAndLeftAsItIs) {
    writeFile(GetParam());
    const std::string before = fileText();
    std::vector<HostCamera> all;
    EXPECT_EQ(HostState(dir_).read(all), Outcome::StateFileError);
    EXPECT_TRUE(all.empty());
    HostCamera c;
    EXPECT_EQ(HostState(dir_).assign(mac(9), {}, c), Outcome::StateFileError);
    std::string why;
    EXPECT_EQ(HostState(dir_).setDeviceId(mac(9), 5, why), Outcome::StateFileError);
    EXPECT_EQ(fileText(), before) << "the numbers it holds are not overwritten";
}

// Each text breaks one rule: not JSON, cameras not a list, a short MAC, device ID 0, camera ID
// 300, a group that is not multicast, a number where a boolean belongs, one device ID held by two
// cameras, and one MAC listed twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedHostState,
    ::testing::Values("not json", "{\"cameras\": 5}",
                      "{\"cameras\": [{\"mac\": \"00:11\", \"deviceId\": 1, \"cameraId\": 1}]}",
                      "{\"cameras\": [{\"mac\": \"00:11:22:33:00:01\", \"deviceId\": 0, \"cameraId\": 1}]}",
                      "{\"cameras\": [{\"mac\": \"00:11:22:33:00:01\", \"deviceId\": 1, \"cameraId\": 300}]}",
                      "{\"cameras\": [{\"mac\": \"00:11:22:33:00:01\", \"deviceId\": 1, \"cameraId\": 1,"
                      " \"multicastGroup\": \"10.0.0.7\"}]}",
                      "{\"cameras\": [{\"mac\": \"00:11:22:33:00:01\", \"deviceId\": 1, \"cameraId\": 1,"
                      " \"multicastEnabled\": 1}]}",
                      "{\"cameras\": [{\"mac\": \"00:11:22:33:00:01\", \"deviceId\": 1, \"cameraId\": 1},"
                      " {\"mac\": \"00:11:22:33:00:02\", \"deviceId\": 1, \"cameraId\": 2}]}",
                      "{\"cameras\": [{\"mac\": \"00:11:22:33:00:01\", \"deviceId\": 1, \"cameraId\": 1},"
                      " {\"mac\": \"00:11:22:33:00:01\", \"deviceId\": 2, \"cameraId\": 2}]}"));

// A missing file counts as an empty state, but a path that exists and cannot be read as a file
// must be an error, and the directory must still be there afterwards.
TEST_F(HostStateTest, aDirectoryInTheFilesPlaceFailsEveryCall) {
    fs::create_directories(dir_ / "cameras.json");
    fs::permissions(dir_, fs::perms::owner_all);
    std::vector<HostCamera> all;
    EXPECT_EQ(HostState(dir_).read(all), Outcome::StateFileError);
    HostCamera c;
    EXPECT_EQ(HostState(dir_).assign(mac(1), {}, c), Outcome::StateFileError);
    EXPECT_TRUE(fs::is_directory(dir_ / "cameras.json"));
}

TEST_F(HostStateTest, keepsEachCamerasMulticastModeAndGroupAndReadsFilesWrittenWithoutThem) {
    // This record has no multicast fields, so find has to fill in the defaults: mode off and
    // kDefaultMulticastGroup.
    writeFile(
        "{\"version\": 1, \"cameras\": [{\"mac\": \"00:11:22:33:00:01\", \"deviceId\": 3, \"cameraId\": "
        "1}]}");
    HostCamera c;
    ASSERT_EQ(HostState(dir_).find(mac(1), c), Outcome::Ok);
    EXPECT_FALSE(c.multicastEnabled);
    EXPECT_EQ(c.multicastGroup, kDefaultMulticastGroup);
    EXPECT_EQ(HostState(dir_).setMulticastGroup(mac(1), 0x0A000007), Outcome::InvalidParameter) << "10.0.0.7";
    EXPECT_EQ(HostState(dir_).setMulticastGroup(mac(1), 0xE0000000), Outcome::InvalidParameter)
        << "224.0.0.0";
    ASSERT_EQ(HostState(dir_).setMulticastGroup(mac(1), 0xEFFF4D03), Outcome::Ok);
    ASSERT_EQ(HostState(dir_).setMulticastEnabled(mac(1), true), Outcome::Ok);
    // The multicast setters work on known cameras only; the last find confirms that this call left
    // no record behind.
    EXPECT_EQ(HostState(dir_).setMulticastEnabled(mac(2), true), Outcome::NotFound);
    ASSERT_EQ(HostState(dir_).find(mac(1), c), Outcome::Ok);
    EXPECT_TRUE(c.multicastEnabled);
    EXPECT_EQ(c.multicastGroup, 0xEFFF4D03u);
    EXPECT_EQ(c.deviceId, 3u) << "the numbers stay";
    EXPECT_NE(fileText().find("\"239.255.77.3\""), std::string::npos) << fileText();
    EXPECT_EQ(HostState(dir_).find(mac(2), c), Outcome::NotFound);
}
