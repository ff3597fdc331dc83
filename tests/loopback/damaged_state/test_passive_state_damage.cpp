// The passive multicast state file damaged or blocked, seen through the C API (cameraMulticastControl
// 0x20xx with ORVYN_STATE_DIR set to a folder of this test): reads give STATUS_STATE_FILE_ERROR and
// never crash; a damaged file is replaced by the next change with a sound one, and a file that cannot
// be read at all is left alone until it is taken away. A FIFO or a device in the file's place counts as
// damaged and is never read from: the first call is bounded, so one that blocked on it fails the test.
// A folder that may be read but not written still answers reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>

#include "api_environment.h"
#include "orvyn_api.h"

using namespace orvyn::testing;
namespace fs = std::filesystem;

namespace {

const fs::path &stateFile() {
    static const fs::path path = apiStateDir().path() / "passive-multicast.json";
    return path;
}

int setPassiveMode(int mode) {
    return cameraMulticastControl(0, MC_SET_PASSIVE_MODE, &mode, sizeof mode);
}
int getPassiveMode(int &mode) {
    return cameraMulticastControl(0, MC_GET_PASSIVE_MODE, &mode, sizeof mode);
}
VirtualDeviceConfig device(std::int32_t cameraId) {
    return VirtualDeviceConfig{{127, 0, 0, 5},
                               {239, 1, 1, static_cast<std::uint8_t>(cameraId)},
                               cameraId,
                               ERROR_HANDLING_IGNORE_ERRORS};
}
int addDevice(std::int32_t cameraId) {
    auto d = device(cameraId);
    return cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &d, sizeof d);
}
int removeDevice(std::int32_t cameraId) {
    auto d = device(cameraId);
    return cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &d, sizeof d);
}

void writeText(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct DamageCase {
    const char *name;
    std::function<void(const fs::path &)> damage;
    bool blocked = false;      // the file cannot be read at all: changes fail too until it is gone
    bool permissions = false;  // the file's mode is what stops the reads
    bool needsRoot = false;    // making a device node needs root
};

// Runs `call` and fails the test when it has not returned within a few seconds. A call that blocked
// on a FIFO in the state file's place is let go by opening a writer, and the FIFO is taken away so
// that the calls after it do not block either: the test ends by itself.
template <class Call>
int bounded(Call &&call) {
    auto result = std::async(std::launch::async, std::forward<Call>(call));
    if (result.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return result.get();
    ADD_FAILURE() << "the call blocked on " << stateFile();
    const int writer = ::open(stateFile().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::error_code ec;
    fs::remove(stateFile(), ec);
    const int status = result.get();
    if (writer >= 0) ::close(writer);
    return status;
}

// While it lives, the calling thread (and the threads it starts) is checked against files' modes as
// any owner is, root too: it takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of the thread's
// effective capabilities, and puts back what was there when it ends.
class FileModesApply {
public:
    FileModesApply() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            ADD_FAILURE() << "capget: " << std::strerror(errno);
            return;
        }
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, lowered) == 0;
        if (!active_) ADD_FAILURE() << "capset: " << std::strerror(errno);
    }
    ~FileModesApply() {
        if (active_ && ::syscall(SYS_capset, &header_, saved_) != 0)
            ADD_FAILURE() << "capset (restoring): " << std::strerror(errno);
    }
    FileModesApply(const FileModesApply &) = delete;
    FileModesApply &operator=(const FileModesApply &) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

void PrintTo(const DamageCase &c, std::ostream *os) {
    *os << c.name;
}

class PassiveStateDamage : public ::testing::TestWithParam<DamageCase> {
protected:
    void SetUp() override {
        (void)apiEnvironmentReady;
        std::error_code ec;
        fs::remove_all(stateFile(), ec);
        ASSERT_EQ(setPassiveMode(1), STATUS_SUCCESS);
        ASSERT_EQ(cameraMulticastControl(0, MC_PASSIVE_INIT, nullptr, 0), STATUS_SUCCESS);
        ASSERT_EQ(addDevice(9), STATUS_SUCCESS);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(stateFile(), ec);
    }
};

TEST_P(PassiveStateDamage, readsGiveTheStatusAndTheNextChangeWritesASoundFile) {
    const DamageCase &c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    c.damage(stateFile());
    // Root reads files whatever their mode; without these capabilities it is stopped as a user is.
    std::optional<FileModesApply> modes;
    if (c.permissions && ::geteuid() == 0) modes.emplace();

    int mode = -1;
    EXPECT_EQ(bounded([&mode] { return getPassiveMode(mode); }), STATUS_STATE_FILE_ERROR);
    EXPECT_EQ(mode, -1) << "nothing is filled in on failure";
    EXPECT_EQ(cameraMulticastControl(0, MC_PASSIVE_INIT, nullptr, 0),
              c.blocked ? STATUS_STATE_FILE_ERROR : STATUS_PASSIVE_MODE_OFF)
        << "a damaged file counts as the empty state: mode off";
    EXPECT_EQ(removeDevice(9), c.blocked ? STATUS_STATE_FILE_ERROR : STATUS_NOT_FOUND);
    EXPECT_EQ(getPassiveMode(mode), STATUS_STATE_FILE_ERROR) << "failed changes leave the file as it was";

    if (c.blocked) {
        EXPECT_EQ(setPassiveMode(1), STATUS_STATE_FILE_ERROR);
        ::chmod(stateFile().c_str(), 0600);
        fs::remove_all(stateFile());
    }
    ASSERT_EQ(setPassiveMode(1), STATUS_SUCCESS);
    ASSERT_EQ(getPassiveMode(mode), STATUS_SUCCESS);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(removeDevice(9), STATUS_NOT_FOUND) << "the damaged file's devices are gone: an empty registry";
    EXPECT_EQ(addDevice(9), STATUS_SUCCESS);
    EXPECT_EQ(addDevice(9), STATUS_ALREADY_EXISTS) << "the new file holds what was written";
    struct stat st {};
    ASSERT_EQ(::lstat(stateFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassiveStateDamage,
    ::testing::Values(
        DamageCase{"empty", [](const fs::path &p) { writeText(p, ""); }},
        DamageCase{"truncated",
                   [](const fs::path &p) {
                       std::ifstream in(p);
                       const std::string sound((std::istreambuf_iterator<char>(in)),
                                               std::istreambuf_iterator<char>());
                       writeText(p, sound.substr(0, sound.size() - 10));
                   }},
        DamageCase{"garbage",
                   [](const fs::path &p) {
                       writeText(p, std::string("\x7f"
                                                "ELF\x02\x01\x00\xff",
                                                8));
                   }},
        DamageCase{"wrongTypes",
                   [](const fs::path &p) {
                       writeText(
                           p, R"({"passiveMode": true, "initialized": "yes", "virtualDevices": {"9": 1}})");
                   }},
        DamageCase{"huge",
                   [](const fs::path &p) {
                       writeText(p, R"({"passiveMode": 1, "initialized": true, "virtualDevices": [)" +
                                        std::string(3u << 20, ' ') + "]}");
                   }},
        DamageCase{"directoryInItsPlace",
                   [](const fs::path &p) {
                       fs::remove(p);
                       fs::create_directory(p);
                   },
                   true},
        DamageCase{"fifoInItsPlace",
                   [](const fs::path &p) {
                       fs::remove(p);
                       ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
                   }},
        DamageCase{"characterDeviceInItsPlace",
                   [](const fs::path &p) {
                       fs::remove(p);
                       ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
                   },
                   false, false, true},
        DamageCase{"linkToTheNullDeviceInItsPlace",
                   [](const fs::path &p) {
                       fs::remove(p);
                       fs::create_symlink("/dev/null", p);
                   },
                   true},
        DamageCase{"symlinkInItsPlace",
                   [](const fs::path &p) {
                       fs::remove(p);
                       fs::create_symlink("/etc/hostname", p);
                   },
                   true},
        DamageCase{"unreadable", [](const fs::path &p) { ::chmod(p.c_str(), 0); }, true, true}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- A state folder this process may read but not write ----

struct ReadOnlyCase {
    const char *name;
    bool lockFile;  // the lock file is there (read-only) or was never made
};

void PrintTo(const ReadOnlyCase &c, std::ostream *os) {
    *os << c.name;
}

class PassiveStateReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {
protected:
    void SetUp() override {
        (void)apiEnvironmentReady;
        std::error_code ec;
        fs::remove_all(stateFile(), ec);
        ASSERT_EQ(setPassiveMode(1), STATUS_SUCCESS);
        ASSERT_EQ(addDevice(9), STATUS_SUCCESS);
    }
    void TearDown() override {
        ::chmod(apiStateDir().path().c_str(), 0700);
        std::error_code ec;
        fs::remove_all(stateFile(), ec);
    }
};

TEST_P(PassiveStateReadOnly, readsSucceedAndChangesFail) {
    const ReadOnlyCase &c = GetParam();
    const fs::path lock = apiStateDir().path() / "passive-multicast.lock";
    if (c.lockFile)
        ASSERT_EQ(::chmod(lock.c_str(), 0400), 0);
    else
        fs::remove(lock);
    ASSERT_EQ(::chmod(apiStateDir().path().c_str(), 0500), 0);
    std::optional<FileModesApply> modes;
    if (::geteuid() == 0) modes.emplace();

    int mode = -1;
    EXPECT_EQ(bounded([&mode] { return getPassiveMode(mode); }), STATUS_SUCCESS);
    EXPECT_EQ(mode, 1);
    VirtualDeviceList list{};
    ASSERT_EQ(cameraMulticastControl(0, MC_LIST_VIRTUAL_DEVICES, &list, sizeof list), STATUS_SUCCESS);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(list.devices[0].cameraId, 9);
    EXPECT_EQ(addDevice(10), STATUS_STATE_FILE_ERROR) << "a change needs the folder writable";
    modes.reset();
    if (c.lockFile) ::chmod(lock.c_str(), 0600);
}

INSTANTIATE_TEST_SUITE_P(Table, PassiveStateReadOnly,
                         ::testing::Values(ReadOnlyCase{"withItsLockFile", true},
                                           ReadOnlyCase{"withoutALockFile", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
