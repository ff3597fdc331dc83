// The passive multicast state file: load, validate, change under flock, replace atomically.
#include "lib/passive_registry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace orvyn::camera {

namespace {

constexpr int kStateVersion = 1;

void logLine(const std::string &what) {
    const char *log = std::getenv("ORVYN_LOG");
    if (log && *log) std::fprintf(stderr, "orvyn: passive multicast state: %s\n", what.c_str());
}

std::string errnoText(const std::string &what, const std::filesystem::path &path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

std::string ipText(const std::uint8_t (&ip)[4]) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

bool parseIp(const std::string &text, std::uint8_t (&ip)[4]) {
    in_addr addr{};
    if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
    std::memcpy(ip, &addr.s_addr, 4);  // network order: first octet first
    return true;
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

bool isValidVirtualDevice(const VirtualDeviceConfig &d) {
    const bool deviceIpSet =
        d.deviceIp[0] != 0 || d.deviceIp[1] != 0 || d.deviceIp[2] != 0 || d.deviceIp[3] != 0;
    return deviceIpSet && d.multicastIp[0] >= 224 && d.multicastIp[0] <= 239 && d.cameraId >= 1 &&
           d.cameraId <= 254 && d.errorHandling >= ERROR_HANDLING_REFUSE_INCOMPLETE &&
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
            logLine(errnoText("cannot open lock", path));
            return;
        }
        int rc;
        do rc = ::flock(fd_.get(), kind == LockKind::Exclusive ? LOCK_EX : LOCK_SH);
        while (rc != 0 && errno == EINTR);
        locked_ = rc == 0;
        if (!locked_) logLine(errnoText("cannot lock", path));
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
        logLine(errnoText("cannot create", directory_));
        return false;
    }
    // The default lives under /tmp: refuse a directory someone else made or may write into.
    struct stat st {};
    if (::lstat(directory_.c_str(), &st) != 0) {
        logLine(errnoText("cannot inspect", directory_));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        logLine("refusing " + directory_.string() +
                ": not a directory of this user closed to others (expected mode 0700)");
        return false;
    }
    return true;
}

Outcome PassiveRegistry::load(PassiveState &state, bool *damagedFile) const {
    state = PassiveState{};
    if (damagedFile) *damagedFile = false;
    const auto path = statePath();
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return Outcome::Ok;
        logLine(errnoText("cannot open", path));
        return Outcome::StateFileError;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            logLine(errnoText("cannot read", path));
            return Outcome::StateFileError;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) break;  // far larger than any state written here: damaged
    }

    const auto damaged = [&](const std::string &why) {
        logLine(path.string() + " is damaged (" + why + "); the next change starts from an empty state");
        state = PassiveState{};
        if (damagedFile) *damagedFile = true;
        return Outcome::StateFileError;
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
    return Outcome::Ok;
}

Outcome PassiveRegistry::store(const PassiveState &state) {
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
        logLine(errnoText("cannot create", temp));
        return Outcome::StateFileError;
    }
    const auto fail = [&](const char *what) {
        logLine(errnoText(what, temp));
        ::unlink(temp.c_str());
        return Outcome::StateFileError;
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail("cannot set the mode of");
    if (!writeAll(fd.get(), text)) return fail("cannot write");
    if (::fsync(fd.get()) != 0) return fail("cannot sync");
    if (!fd.close()) return fail("cannot close");
    if (::rename(temp.c_str(), statePath().c_str()) != 0) return fail("cannot rename");
    Fd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
        // The new state is in place; only its durability across a power cut is in doubt.
        logLine(errnoText("cannot sync the directory", directory_));
    }
    return Outcome::Ok;
}

template <typename Change>
Outcome PassiveRegistry::change(Change &&apply) {
    if (!prepareDirectory()) return Outcome::StateFileError;
    Lock lock(lockPath(), LockKind::Exclusive);
    if (!lock.locked()) return Outcome::StateFileError;
    PassiveState state;
    bool damaged = false;
    // A damaged file leaves `state` empty: the change applies to that and rewrites a sound file. A file
    // that cannot be read at all is left alone.
    if (load(state, &damaged) != Outcome::Ok && !damaged) return Outcome::StateFileError;
    const Outcome status = apply(state);
    if (status != Outcome::Ok) return status;
    return store(state);
}

Outcome PassiveRegistry::read(PassiveState &state) const {
    state = PassiveState{};
    if (!prepareDirectory()) return Outcome::StateFileError;
    Lock lock(lockPath(), LockKind::Shared);
    if (!lock.locked()) return Outcome::StateFileError;
    return load(state);
}

Outcome PassiveRegistry::setPassiveMode(int mode) {
    return change([mode](PassiveState &s) {
        s.passiveMode = mode != 0 ? 1 : 0;
        if (s.passiveMode == 0) s.initialized = false;
        return Outcome::Ok;
    });
}

Outcome PassiveRegistry::getPassiveMode(int &mode) const {
    PassiveState state;
    const Outcome status = read(state);
    if (status == Outcome::Ok) mode = state.passiveMode;
    return status;
}

Outcome PassiveRegistry::init() {
    return change([](PassiveState &s) {
        if (s.passiveMode == 0) return Outcome::PassiveModeOff;
        s.initialized = true;
        return Outcome::Ok;
    });
}

Outcome PassiveRegistry::deinit() {
    return change([](PassiveState &s) {
        s.initialized = false;
        return Outcome::Ok;
    });
}

Outcome PassiveRegistry::addVirtualDevice(const VirtualDeviceConfig &device) {
    if (!isValidVirtualDevice(device)) return Outcome::InvalidParameter;
    return change([&device](PassiveState &s) {
        if (s.passiveMode == 0) return Outcome::PassiveModeOff;
        if (idTaken(s, device.cameraId)) return Outcome::AlreadyExists;
        s.virtualDevices.push_back(device);
        return Outcome::Ok;
    });
}

Outcome PassiveRegistry::removeVirtualDevice(std::int32_t cameraId) {
    return change([cameraId](PassiveState &s) {
        auto &list = s.virtualDevices;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->cameraId == cameraId) {
                list.erase(it);
                return Outcome::Ok;
            }
        return Outcome::NotFound;
    });
}

Outcome PassiveRegistry::findVirtualDevice(std::int32_t cameraId, VirtualDeviceConfig &device) const {
    PassiveState state;
    const Outcome status = read(state);
    if (status != Outcome::Ok) return status;
    for (const auto &d : state.virtualDevices)
        if (d.cameraId == cameraId) {
            device = d;
            return Outcome::Ok;
        }
    return Outcome::NotFound;
}

}  // namespace orvyn::camera
