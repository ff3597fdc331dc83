// The passive multicast state file: load, validate, change under flock, replace atomically.
#include "lib/passive_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "lib/log.h"
#include "net/ipv4.h"

namespace orvyn::camera {

namespace {

constexpr int kStateVersion = 1;

void logProblem(LogLevel level, const std::string &what) {
    if (level == LogLevel::Error)
        logError(LogArea::Registry, "passive multicast state: %s", what.c_str());
    else
        logWarn(LogArea::Registry, "passive multicast state: %s", what.c_str());
}

std::string errnoText(const std::string &what, const std::filesystem::path &path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

std::string ipText(const std::uint8_t (&ip)[4]) {
    return net::formatIpv4(net::ipv4FromBytes(ip));
}

bool parseIp(const std::string &text, std::uint8_t (&ip)[4]) {
    const auto address = net::parseIpv4(text);
    if (address) net::ipv4ToBytes(*address, ip);
    return address.has_value();
}

// Closes a file descriptor on every path.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether close succeeded (it can report a failed write-back).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const std::string &text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool idTaken(const PassiveState &state, std::int32_t cameraId) {
    for (const auto &d : state.virtualDevices)
        if (d.cameraId == cameraId) return true;
    return false;
}

}  // namespace

int toApiStatus(RegistryStatus status) {
    switch (status) {
        case RegistryStatus::Ok:
            return STATUS_SUCCESS;
        case RegistryStatus::InvalidParameter:
            return STATUS_INVALID_PARAMETER;
        case RegistryStatus::AlreadyExists:
            return STATUS_ALREADY_EXISTS;
        case RegistryStatus::NotFound:
            return STATUS_NOT_FOUND;
        case RegistryStatus::PassiveModeOff:
            return STATUS_PASSIVE_MODE_OFF;
        case RegistryStatus::StateFileError:
            return STATUS_STATE_FILE_ERROR;
    }
    return STATUS_STATE_FILE_ERROR;
}

bool isValidVirtualDevice(const VirtualDeviceConfig &d) {
    return net::ipv4FromBytes(d.deviceIp) != 0 && net::isMulticast(net::ipv4FromBytes(d.multicastIp)) &&
           d.cameraId >= 1 && d.cameraId <= 254 && d.errorHandling >= ERROR_HANDLING_REFUSE_INCOMPLETE &&
           d.errorHandling <= ERROR_HANDLING_MERGE_ON_NEW;
}

std::filesystem::path defaultStateDirectory(const char *orvynStateDir, const char *xdgRuntimeDir,
                                            unsigned uid) {
    if (orvynStateDir && *orvynStateDir) return orvynStateDir;
    if (xdgRuntimeDir && *xdgRuntimeDir) return std::filesystem::path(xdgRuntimeDir) / "orvyn";
    return std::filesystem::path("/tmp") / ("orvyn-" + std::to_string(uid));
}

// An flock on the lock file, held for the object's life.
class PassiveRegistry::Lock {
public:
    Lock(const std::filesystem::path &path, LockKind kind)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
        if (fd_.get() < 0) {
            logProblem(LogLevel::Error, errnoText("cannot open lock", path));
            return;
        }
        int rc;
        do rc = ::flock(fd_.get(), kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH);
        while (rc != 0 && errno == EINTR);
        locked_ = rc == 0;
        if (!locked_) logProblem(LogLevel::Error, errnoText("cannot lock", path));
    }
    bool locked() const { return locked_; }

private:
    Fd fd_;
    bool locked_ = false;
};

PassiveRegistry::PassiveRegistry(std::filesystem::path directory) : directory_(std::move(directory)) {}

bool PassiveRegistry::prepareDirectory() const {
    std::error_code ec;
    std::filesystem::create_directories(directory_.parent_path().empty() ? "." : directory_.parent_path(),
                                        ec);
    if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) {
        logProblem(LogLevel::Error, errnoText("cannot create", directory_));
        return false;
    }
    // The default lives under /tmp: refuse a directory someone else made or may write into.
    struct stat st {};
    if (::lstat(directory_.c_str(), &st) != 0) {
        logProblem(LogLevel::Error, errnoText("cannot inspect", directory_));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        logProblem(LogLevel::Error,
                   "refusing " + directory_.string() +
                       ": not a directory of this user closed to others (expected mode 0700)");
        return false;
    }
    return true;
}

RegistryStatus PassiveRegistry::load(PassiveState &state, bool *damagedFile) const {
    state = PassiveState{};
    if (damagedFile) *damagedFile = false;
    const auto path = statePath();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return RegistryStatus::Ok;
        logProblem(LogLevel::Error, errnoText("cannot open", path));
        return RegistryStatus::StateFileError;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            logProblem(LogLevel::Error, errnoText("cannot read", path));
            return RegistryStatus::StateFileError;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) break;  // far larger than any state written here: damaged
    }

    const auto damaged = [&](const std::string &why) {
        logProblem(LogLevel::Warn,
                   path.string() + " is damaged (" + why + "); the next change starts from an empty state");
        state = PassiveState{};
        if (damagedFile) *damagedFile = true;
        return RegistryStatus::StateFileError;
    };
    if (text.size() > (1u << 20)) return damaged("too large");
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) return damaged("not a JSON object");
    const auto mode = json.find("passiveMode");
    const auto init = json.find("initialized");
    const auto devices = json.find("virtualDevices");
    if (mode == json.end() || !mode->is_number_integer() || (*mode != 0 && *mode != 1))
        return damaged("passiveMode");
    if (init == json.end() || !init->is_boolean()) return damaged("initialized");
    if (devices == json.end() || !devices->is_array()) return damaged("virtualDevices");
    state.passiveMode = mode->get<int>();
    state.initialized = init->get<bool>();
    for (const auto &item : *devices) {
        if (!item.is_object()) return damaged("a virtual device is not an object");
        VirtualDeviceConfig d{};
        const auto cameraId = item.find("cameraId");
        const auto errorHandling = item.find("errorHandling");
        const auto deviceIp = item.find("deviceIp");
        const auto multicastIp = item.find("multicastIp");
        if (cameraId == item.end() || !cameraId->is_number_integer() || errorHandling == item.end() ||
            !errorHandling->is_number_integer() || deviceIp == item.end() || !deviceIp->is_string() ||
            multicastIp == item.end() || !multicastIp->is_string())
            return damaged("a virtual device lacks a field");
        const auto id = cameraId->get<std::int64_t>();
        const auto eh = errorHandling->get<std::int64_t>();
        if (id < 1 || id > 254 || eh < 1 || eh > 4) return damaged("a virtual device is out of range");
        d.cameraId = static_cast<std::int32_t>(id);
        d.errorHandling = static_cast<std::int32_t>(eh);
        if (!parseIp(deviceIp->get<std::string>(), d.deviceIp) ||
            !parseIp(multicastIp->get<std::string>(), d.multicastIp))
            return damaged("a virtual device has a bad address");
        if (!isValidVirtualDevice(d)) return damaged("a virtual device is invalid");
        if (idTaken(state, d.cameraId)) return damaged("camera ID " + std::to_string(d.cameraId) + " twice");
        state.virtualDevices.push_back(d);
    }
    return RegistryStatus::Ok;
}

RegistryStatus PassiveRegistry::store(const PassiveState &state) {
    nlohmann::json devices = nlohmann::json::array();
    for (const auto &d : state.virtualDevices)
        devices.push_back({{"cameraId", d.cameraId},
                           {"deviceIp", ipText(d.deviceIp)},
                           {"multicastIp", ipText(d.multicastIp)},
                           {"errorHandling", d.errorHandling}});
    const nlohmann::json json = {{"version", kStateVersion},
                                 {"passiveMode", state.passiveMode},
                                 {"initialized", state.initialized},
                                 {"virtualDevices", devices}};
    const std::string text = json.dump(2) + "\n";

    std::string temp = (directory_ / "passive-multicast.json.XXXXXX").string();
    Fd fd(::mkstemp(temp.data()));  // creates the file 0600
    if (fd.get() < 0) {
        logProblem(LogLevel::Error, errnoText("cannot create", temp));
        return RegistryStatus::StateFileError;
    }
    const auto fail = [&](const char *what) {
        logProblem(LogLevel::Error, errnoText(what, temp));
        ::unlink(temp.c_str());
        return RegistryStatus::StateFileError;
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail("cannot set the mode of");
    if (!writeAll(fd.get(), text)) return fail("cannot write");
    if (::fsync(fd.get()) != 0) return fail("cannot sync");
    if (!fd.close()) return fail("cannot close");
    if (::rename(temp.c_str(), statePath().c_str()) != 0) return fail("cannot rename");
    Fd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        // The new state is in place; only its durability across a power cut is in doubt.
        logProblem(LogLevel::Warn, errnoText("cannot sync the directory", directory_));
    }
    return RegistryStatus::Ok;
}

template <typename Change>
RegistryStatus PassiveRegistry::change(Change &&apply) {
    if (!prepareDirectory()) return RegistryStatus::StateFileError;
    Lock lock(lockPath(), LockKind::Exclusive);
    if (!lock.locked()) return RegistryStatus::StateFileError;
    PassiveState state;
    bool damaged = false;
    // A damaged file leaves `state` empty: the change applies to that and rewrites a sound file. A file
    // that cannot be read at all is left alone.
    if (load(state, &damaged) != RegistryStatus::Ok && !damaged) return RegistryStatus::StateFileError;
    const RegistryStatus status = apply(state);
    if (status != RegistryStatus::Ok) return status;
    return store(state);
}

RegistryStatus PassiveRegistry::read(PassiveState &state) const {
    state = PassiveState{};
    if (!prepareDirectory()) return RegistryStatus::StateFileError;
    Lock lock(lockPath(), LockKind::Shared);
    if (!lock.locked()) return RegistryStatus::StateFileError;
    return load(state);
}

RegistryStatus PassiveRegistry::setPassiveMode(int mode) {
    return change([mode](PassiveState &s) {
        s.passiveMode = mode != 0 ? 1 : 0;
        if (s.passiveMode == 0) s.initialized = false;
        return RegistryStatus::Ok;
    });
}

RegistryStatus PassiveRegistry::getPassiveMode(int &mode) const {
    PassiveState state;
    const RegistryStatus status = read(state);
    if (status == RegistryStatus::Ok) mode = state.passiveMode;
    return status;
}

RegistryStatus PassiveRegistry::init() {
    return change([](PassiveState &s) {
        if (s.passiveMode == 0) return RegistryStatus::PassiveModeOff;
        s.initialized = true;
        return RegistryStatus::Ok;
    });
}

RegistryStatus PassiveRegistry::deinit() {
    return change([](PassiveState &s) {
        s.initialized = false;
        return RegistryStatus::Ok;
    });
}

RegistryStatus PassiveRegistry::addVirtualDevice(const VirtualDeviceConfig &device) {
    if (!isValidVirtualDevice(device)) return RegistryStatus::InvalidParameter;
    return change([&device](PassiveState &s) {
        if (s.passiveMode == 0) return RegistryStatus::PassiveModeOff;
        if (idTaken(s, device.cameraId)) return RegistryStatus::AlreadyExists;
        s.virtualDevices.push_back(device);
        return RegistryStatus::Ok;
    });
}

RegistryStatus PassiveRegistry::removeVirtualDevice(std::int32_t cameraId) {
    return change([cameraId](PassiveState &s) {
        auto &list = s.virtualDevices;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->cameraId == cameraId) {
                list.erase(it);
                return RegistryStatus::Ok;
            }
        return RegistryStatus::NotFound;
    });
}

RegistryStatus PassiveRegistry::findVirtualDevice(std::int32_t cameraId, VirtualDeviceConfig &device) const {
    PassiveState state;
    const RegistryStatus status = read(state);
    if (status != RegistryStatus::Ok) return status;
    for (const auto &d : state.virtualDevices)
        if (d.cameraId == cameraId) {
            device = d;
            return RegistryStatus::Ok;
        }
    return RegistryStatus::NotFound;
}

}  // namespace orvyn::camera
