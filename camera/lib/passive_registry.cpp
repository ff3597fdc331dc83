// The passive multicast state file: load, validate, change under flock, replace atomically.
#include "lib/passive_registry.h"

#include <nlohmann/json.hpp>

#include "lib/log.h"
#include "net/ipv4.h"

namespace orvyn::camera {

namespace {

// Written into each stored file but not looked at by load, so raising it alone turns no older file
// away.
constexpr int kStateVersion = 1;

std::string ipText(const std::uint8_t (&ip)[4]) {
    return net::formatIpv4(net::ipv4FromBytes(ip));
}

// Leaves `ip` as it was when the text is no address.
bool parseIp(const std::string &text, std::uint8_t (&ip)[4]) {
    const auto address = net::parseIpv4(text);
    if (address) net::ipv4ToBytes(*address, ip);
    return address.has_value();
}

// load asks this before it appends a record, so a camera ID stands at most once in a loaded state.
bool idTaken(const PassiveState &state, std::int32_t cameraId) {
    for (const auto &d : state.virtualDevices)
        if (d.cameraId == cameraId) return true;
    return false;
}

// What a stored record must hold to be read; files written before device IPs were checked as addresses
// of one camera keep loading (such a device fails its open instead).
bool isStorable(const VirtualDeviceConfig &d) {
    return net::ipv4FromBytes(d.deviceIp) != 0 && net::isMulticast(net::ipv4FromBytes(d.multicastIp)) &&
           d.cameraId >= 1 && d.cameraId <= 254 && d.errorHandling >= ERROR_HANDLING_REFUSE_INCOMPLETE &&
           d.errorHandling <= ERROR_HANDLING_MERGE_ON_NEW;
}

}  // namespace

bool isCameraAddress(std::uint32_t ip) {
    return ip != 0 && ip != 0xFFFFFFFF && !net::isMulticast(ip);
}

std::string virtualDeviceProblem(const VirtualDeviceConfig &d) {
    std::string problem;
    // Collects every problem instead of stopping at the first: camera ID 0 with error handling 9
    // gives "cameraId 0 not in 1..254; errorHandling 9 not in 1..4".
    const auto add = [&problem](const std::string &what) { problem += (problem.empty() ? "" : "; ") + what; };
    if (!isCameraAddress(net::ipv4FromBytes(d.deviceIp)))
        add("deviceIp " + ipText(d.deviceIp) + " names no camera");
    if (!net::isMulticastGroup(net::ipv4FromBytes(d.multicastIp)))
        add("multicastIp " + ipText(d.multicastIp) + " not in 224.0.0.1..239.255.255.255");
    if (d.cameraId < 1 || d.cameraId > 254) add("cameraId " + std::to_string(d.cameraId) + " not in 1..254");
    if (d.errorHandling < ERROR_HANDLING_REFUSE_INCOMPLETE || d.errorHandling > ERROR_HANDLING_MERGE_ON_NEW)
        add("errorHandling " + std::to_string(d.errorHandling) + " not in 1..4");
    return problem;
}

bool isValidVirtualDevice(const VirtualDeviceConfig &d) {
    return virtualDeviceProblem(d).empty();
}

PassiveRegistry::PassiveRegistry(std::filesystem::path directory)
    : file_(std::move(directory), "passive-multicast", "passive multicast state") {}

// The caller holds the lock. Damage and an unreadable file both answer StateFileError; only
// `damagedFile` tells them apart, and change() relies on it to decide whether it may start over.
Outcome PassiveRegistry::load(PassiveState &state, bool *damagedFile) const {
    state = PassiveState{};
    if (damagedFile) *damagedFile = false;
    const auto path = statePath();
    // Far larger than any state written here: damaged.
    const StateFile::Text file = file_.read(1u << 20);
    // Clears the state again because records may already have been appended: a bad third device
    // must not leave the first two behind.
    const auto damaged = [&](const std::string &why) {
        file_.log(LogLevel::Warn,
                  path.string() + " is damaged (" + why + "); the next change starts from an empty state");
        state = PassiveState{};
        if (damagedFile) *damagedFile = true;
        return Outcome::StateFileError;
    };
    // Something else than a file in its place is never read from; a change renames a sound file over it.
    if (const auto early = file.outcomeBeforeParsing(damaged)) return *early;
    const std::string &text = file.text;
    // Without exceptions a syntax error comes back as a discarded value, which the next line
    // treats as damage.
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) return damaged("not a JSON object");
    const auto mode = json.find("passiveMode");
    const auto init = json.find("initialized");
    const auto devices = json.find("virtualDevices");
    // Only the integers 0 and 1 pass; true, "1" and 1.0 are refused by the type check.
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
        // Read as 64 bits and checked before narrowing: 4294967297 cast straight to 32 bits would
        // become 1 and pass as a valid camera ID.
        const auto id = cameraId->get<std::int64_t>();
        const auto eh = errorHandling->get<std::int64_t>();
        if (id < 1 || id > 254 || eh < 1 || eh > 4) return damaged("a virtual device is out of range");
        d.cameraId = static_cast<std::int32_t>(id);
        d.errorHandling = static_cast<std::int32_t>(eh);
        if (!parseIp(deviceIp->get<std::string>(), d.deviceIp) ||
            !parseIp(multicastIp->get<std::string>(), d.multicastIp))
            return damaged("a virtual device has a bad address");
        if (!isStorable(d)) return damaged("a virtual device is invalid");
        // One repeated ID condemns the whole file, since lookup and removal stop at the first
        // match and could not reach the second record.
        if (idTaken(state, d.cameraId)) return damaged("camera ID " + std::to_string(d.cameraId) + " twice");
        state.virtualDevices.push_back(d);
    }
    return Outcome::Ok;
}

// Called from change() with the exclusive lock held. The field names and types must stay those
// that load checks, or the next read finds the file damaged.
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

    if (!file_.write(text)) return Outcome::StateFileError;
    return Outcome::Ok;
}

// The one path by which the state is changed: lock, load, `apply` on the copy in memory, store.
// `apply` returns Ok to have its copy written; any other outcome is passed to the caller and
// nothing is written.
template <typename Change>
Outcome PassiveRegistry::change(Change &&apply) {
    // Comes before the lock because the lock file lies in this directory.
    if (!file_.prepareDirectory()) return Outcome::StateFileError;
    // Held until the function returns, store included. If it were released after the load, two
    // processes could start from the same state and the later write would drop the other's change.
    StateFile::Lock lock(file_, StateFile::LockKind::Exclusive);
    if (!lock.locked()) return Outcome::StateFileError;
    PassiveState state;
    bool damaged = false;
    // A damaged file leaves `state` empty: the change applies to that and rewrites a sound file. A file
    // that cannot be read at all is left alone.
    if (load(state, &damaged) != Outcome::Ok && !damaged) return Outcome::StateFileError;
    const Outcome status = apply(state);
    // A refusal leaves the file as it is, even a damaged one: init() on a damaged file sees the
    // empty state, answers PassiveModeOff and rewrites nothing.
    if (status != Outcome::Ok) return status;
    return store(state);
}

// Damage is not told apart here: the caller gets StateFileError and an empty state, and the file
// stays untouched.
Outcome PassiveRegistry::read(PassiveState &state) const {
    state = PassiveState{};
    if (!file_.prepareDirectory()) return Outcome::StateFileError;
    StateFile::Lock lock(file_, StateFile::LockKind::Shared);
    if (!lock.locked()) return Outcome::StateFileError;
    return load(state);
}

Outcome PassiveRegistry::setPassiveMode(int mode) {
    return change([mode](PassiveState &s) {
        s.passiveMode = mode != 0 ? 1 : 0;
        // init() refuses while the mode is off, so the flag must not outlive the mode; otherwise
        // switching it on again would bring back an old init. The virtual devices stay.
        if (s.passiveMode == 0) s.initialized = false;
        return Outcome::Ok;
    });
}

Outcome PassiveRegistry::getPassiveMode(int &mode) const {
    PassiveState state;
    const Outcome status = read(state);
    // `mode` keeps the caller's value when the state cannot be read.
    if (status == Outcome::Ok) mode = state.passiveMode;
    return status;
}

Outcome PassiveRegistry::init() {
    return change([](PassiveState &s) {
        // An empty state has the mode off, so init() also fails this way when no state file exists
        // yet.
        if (s.passiveMode == 0) return Outcome::PassiveModeOff;
        s.initialized = true;
        return Outcome::Ok;
    });
}

Outcome PassiveRegistry::deinit() {
    // Does not ask for the mode and succeeds when the flag is already clear, so a client can call
    // it at any time.
    return change([](PassiveState &s) {
        s.initialized = false;
        return Outcome::Ok;
    });
}

// Every refusal is logged with its reason: a program's message box only says that the add failed.
Outcome PassiveRegistry::addVirtualDevice(const VirtualDeviceConfig &device) {
    const std::string what = "virtual device " + std::to_string(device.cameraId) + " (camera " +
                             ipText(device.deviceIp) + ", group " + ipText(device.multicastIp) + ")";
    // Checked before the lock is taken, so a bad device never touches the state folder.
    if (const std::string problem = virtualDeviceProblem(device); !problem.empty()) {
        logWarn(LogArea::Registry, "add %s refused: INVALID_PARAMETER: %s", what.c_str(), problem.c_str());
        return Outcome::InvalidParameter;
    }
    // Filled inside the change and logged after it, once the lock is released. Left empty beside a
    // failed outcome, it means that the state file was the obstacle, not the device.
    std::string refusal;
    const Outcome outcome = change([&](PassiveState &s) {
        // Tested before the duplicate search: with the mode off, a taken camera ID still answers
        // PassiveModeOff.
        if (s.passiveMode == 0) {
            refusal = "PASSIVE_MODE_OFF: the passive multicast mode is off";
            return Outcome::PassiveModeOff;
        }
        // Only the camera ID has to be unique; two IDs may share a camera or a group. Adding an
        // identical device again is refused too, and the log shows the record that holds the ID.
        for (const auto &held : s.virtualDevices)
            if (held.cameraId == device.cameraId) {
                refusal = "ALREADY_EXISTS: camera ID " + std::to_string(held.cameraId) +
                          " is the virtual device of camera " + ipText(held.deviceIp) + ", group " +
                          ipText(held.multicastIp) + ", error handling " +
                          std::to_string(held.errorHandling) + " (remove it first)";
                return Outcome::AlreadyExists;
            }
        s.virtualDevices.push_back(device);
        return Outcome::Ok;
    });
    if (!refusal.empty())
        logWarn(LogArea::Registry, "add %s refused: %s in %s", what.c_str(), refusal.c_str(),
                statePath().c_str());
    else if (outcome != Outcome::Ok)
        logWarn(LogArea::Registry, "add %s refused: the state file %s cannot be changed", what.c_str(),
                statePath().c_str());
    return outcome;
}

Outcome PassiveRegistry::removeVirtualDevice(std::int32_t cameraId) {
    return change([cameraId](PassiveState &s) {
        // Works with the mode on or off. When the ID is missing, NotFound keeps change() from
        // rewriting the file.
        auto &list = s.virtualDevices;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->cameraId == cameraId) {
                // erase invalidates `it`, so the loop must be left at once; with unique IDs there
                // is no second match to look for.
                list.erase(it);
                return Outcome::Ok;
            }
        return Outcome::NotFound;
    });
}

// Searches a copy taken under the shared lock, which is released before the search, so another
// process may have removed the device by the time this returns. `device` is written only on a
// match, and the passive mode is not consulted.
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
