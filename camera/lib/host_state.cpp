// The host's camera state file: load, validate, change under flock, replace atomically.
#include "lib/host_state.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "net/ipv4.h"

namespace orvyn::camera {

namespace {

// Stored with each save. load() goes by the fields themselves and does not look at this number.
constexpr int kStateVersion = 1;

// The lowest number from 1 to `max` that `taken` says is not taken; 0 when all are.
template <typename Taken>
std::uint32_t lowestFree(std::uint32_t max, Taken &&taken) {
    // Counting starts at 1, which leaves 0 free to mean that nothing was found. Gaps are filled
    // first: with 1, 2 and 4 taken the answer is 3.
    for (std::uint32_t n = 1; n <= max; ++n)
        if (!taken(n)) return n;
    return 0;
}

// The pointer leads into the vector, so it is good only until a record is added; null when no
// record has this MAC address.
HostCamera *recordOf(std::vector<HostCamera> &cameras, const net::MacAddress &mac) {
    auto it = std::find_if(cameras.begin(), cameras.end(), [&](const HostCamera &c) { return c.mac == mac; });
    return it == cameras.end() ? nullptr : &*it;
}

bool deviceIdHeld(const std::vector<HostCamera> &cameras, std::uint32_t id) {
    return std::any_of(cameras.begin(), cameras.end(), [&](const HostCamera &c) { return c.deviceId == id; });
}

bool cameraIdHeld(const std::vector<HostCamera> &cameras, std::uint32_t id) {
    return std::any_of(cameras.begin(), cameras.end(), [&](const HostCamera &c) { return c.cameraId == id; });
}

// The caller must have made sure that no other record holds `deviceId`, as it is not checked here.
// The camera ID may come out as 0 when all of 1..254 are taken, and the record is added all the
// same. The reference is valid until the vector grows again.
HostCamera &newRecord(std::vector<HostCamera> &cameras, const net::MacAddress &mac, std::uint32_t deviceId,
                      const std::set<std::uint32_t> &cameraIdsInUse = {}) {
    HostCamera c;
    c.mac = mac;
    c.deviceId = deviceId;
    c.cameraId = lowestFree(kMaxCameraId, [&](std::uint32_t n) {
        return cameraIdsInUse.contains(n) || cameraIdHeld(cameras, n);
    });
    cameras.push_back(c);
    return cameras.back();
}

}  // namespace

HostState::HostState(std::filesystem::path directory)
    : file_(std::move(directory), "cameras", "camera state") {}

// Takes no lock itself: read() and change() hold one around it. Each record is checked against the
// ones accepted before it, so an Ok result means that MAC addresses, device IDs and nonzero camera
// IDs are unique, which the lookups by these values rely on.
Outcome HostState::load(std::vector<HostCamera> &cameras) const {
    cameras.clear();
    const auto path = file_.path();
    // Far larger than any state written here: damaged.
    const StateFile::Text file = file_.read(1u << 20);
    // Every check below that fails ends here, so the caller never gets the records that were
    // parsed before the bad one.
    const auto damaged = [&](const std::string &why) {
        file_.log(LogLevel::Error, path.string() + " is damaged (" + why +
                                       "); it is left as it is, since programs open its cameras by the "
                                       "device IDs it holds: repair it, or remove it and the cameras get "
                                       "new device IDs");
        cameras.clear();
        return Outcome::StateFileError;
    };
    if (const auto early = file.outcomeBeforeParsing(damaged)) return *early;
    // With exceptions off, bad JSON comes back as a discarded value, which the next line turns
    // into the damaged outcome.
    const auto json = nlohmann::json::parse(file.text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded() || !json.is_object()) return damaged("not a JSON object");
    const auto list = json.find("cameras");
    if (list == json.end() || !list->is_array()) return damaged("cameras");
    for (const auto &item : *list) {
        if (!item.is_object()) return damaged("a camera is not an object");
        const auto mac = item.find("mac");
        const auto deviceId = item.find("deviceId");
        const auto cameraId = item.find("cameraId");
        if (mac == item.end() || !mac->is_string() || deviceId == item.end() ||
            !deviceId->is_number_integer() || cameraId == item.end() || !cameraId->is_number_integer())
            return damaged("a camera lacks a field");
        HostCamera c;
        const auto parsed = net::parseMac(mac->get<std::string>());
        if (!parsed) return damaged("a camera's MAC address " + mac->dump());
        c.mac = *parsed;
        // Taken as signed 64-bit and narrowed only after the range checks. Narrowing first would
        // turn 4294967297 into a valid-looking 1.
        const auto device = deviceId->get<std::int64_t>();
        const auto camera = cameraId->get<std::int64_t>();
        if (device < 1 || device > kMaxDeviceId) return damaged("device ID " + std::to_string(device));
        // Unlike a device ID, a camera ID of 0 is accepted, because newRecord() stores it when no
        // number is left.
        if (camera < 0 || camera > kMaxCameraId) return damaged("camera ID " + std::to_string(camera));
        c.deviceId = static_cast<std::uint32_t>(device);
        c.cameraId = static_cast<std::uint32_t>(camera);
        // Files written before multicast was kept here hold neither field: off, the first group.
        if (const auto enabled = item.find("multicastEnabled"); enabled != item.end()) {
            if (!enabled->is_boolean()) return damaged("a camera's multicastEnabled");
            c.multicastEnabled = enabled->get<bool>();
        }
        if (const auto group = item.find("multicastGroup"); group != item.end()) {
            // A value that is not a string becomes nullopt, so it fails the same check as an
            // address that cannot be parsed.
            const auto address =
                group->is_string() ? net::parseIpv4(group->get<std::string>()) : std::nullopt;
            if (!address || !net::isMulticastGroup(*address)) return damaged("a camera's multicastGroup");
            c.multicastGroup = *address;
        }
        if (recordOf(cameras, c.mac)) return damaged("camera " + net::formatMac(c.mac) + " twice");
        if (deviceIdHeld(cameras, c.deviceId))
            return damaged("device ID " + std::to_string(device) + " twice");
        // Several records may hold 0, which stands for no camera ID, so it is left out of the
        // uniqueness check.
        if (c.cameraId != 0 && cameraIdHeld(cameras, c.cameraId))
            return damaged("camera ID " + std::to_string(camera) + " twice");
        cameras.push_back(c);
    }
    return Outcome::Ok;
}

// Runs one read-modify-write under the exclusive lock, which is held until the function returns
// and so covers the write too. `apply` edits the loaded records and sets `changed` when they need
// saving. It must not call another locking method of this class, since the lock is already held.
template <typename Change>
Outcome HostState::change(Change &&apply) {
    if (!file_.prepareDirectory()) return Outcome::StateFileError;
    StateFile::Lock lock(file_, StateFile::LockKind::Exclusive);
    if (!lock.locked()) return Outcome::StateFileError;
    std::vector<HostCamera> cameras;
    if (const Outcome o = load(cameras); o != Outcome::Ok) return o;
    bool changed = false;
    // A refusal, or an Ok that changed nothing, returns here and the file is not rewritten.
    if (const Outcome o = apply(cameras, changed); o != Outcome::Ok || !changed) return o;
    // The file is rebuilt from the records alone, so fields that load() does not know are dropped
    // at the next save, and a file without the multicast fields gains them.
    nlohmann::json list = nlohmann::json::array();
    for (const auto &c : cameras)
        list.push_back({{"mac", net::formatMac(c.mac)},
                        {"deviceId", c.deviceId},
                        {"cameraId", c.cameraId},
                        {"multicastEnabled", c.multicastEnabled},
                        {"multicastGroup", net::formatIpv4(c.multicastGroup)}});
    const nlohmann::json json = {{"version", kStateVersion}, {"cameras", list}};
    return file_.write(json.dump(2) + "\n") ? Outcome::Ok : Outcome::StateFileError;
}

// The directory is prepared for reading as well, because the lock file lives in it. The shared
// lock lets readers overlap while keeping them out of a change in progress.
Outcome HostState::read(std::vector<HostCamera> &cameras) const {
    cameras.clear();
    if (!file_.prepareDirectory()) return Outcome::StateFileError;
    StateFile::Lock lock(file_, StateFile::LockKind::Shared);
    if (!lock.locked()) return Outcome::StateFileError;
    return load(cameras);
}

// `camera` is filled before the file is written, so it counts only when the outcome is Ok.
Outcome HostState::assign(const net::MacAddress &mac, const NumbersInUse &avoid, HostCamera &camera) {
    return change([&](std::vector<HostCamera> &cameras, bool &changed) {
        // A camera that has a record keeps its numbers even if `avoid` names them; `avoid` matters
        // only for new records.
        if (const HostCamera *held = recordOf(cameras, mac)) {
            camera = *held;
            return Outcome::Ok;
        }
        // With device ID 1 in `avoid` and 2 held by a record, the new camera gets 3.
        const std::uint32_t id = lowestFree(kMaxDeviceId, [&](std::uint32_t n) {
            return avoid.deviceIds.contains(n) || deviceIdHeld(cameras, n);
        });
        // `changed` is still false here, so no record is made and the file stays as it was.
        if (id == 0) {
            file_.log(LogLevel::Error,
                      "every device ID is taken; camera " + net::formatMac(mac) + " gets none");
            return Outcome::OutOfMemory;
        }
        camera = newRecord(cameras, mac, id, avoid.cameraIds);
        changed = true;
        file_.log(LogLevel::Info, "camera " + net::formatMac(mac) + " is given device ID " +
                                      std::to_string(id) + " and camera ID " +
                                      std::to_string(camera.cameraId) + " in " + file_.path().string());
        return Outcome::Ok;
    });
}

Outcome HostState::setDeviceId(const net::MacAddress &mac, std::uint32_t deviceId, std::string &refusal) {
    // Checked before the file is touched: load() treats an ID outside this range as damage, so a
    // stored one would make every later call fail. `refusal` is set here and on a clash, but not
    // when the state file itself fails.
    if (deviceId < 1 || deviceId > kMaxDeviceId) {
        refusal =
            "device ID " + std::to_string(deviceId) + " is out of range 1.." + std::to_string(kMaxDeviceId);
        return Outcome::InvalidParameter;
    }
    return change([&](std::vector<HostCamera> &cameras, bool &changed) {
        // The camera's own record is skipped, so giving it the ID it already has succeeds.
        for (const auto &c : cameras)
            if (c.deviceId == deviceId && c.mac != mac) {
                refusal = "device ID " + std::to_string(deviceId) + " is camera " + net::formatMac(c.mac) +
                          "'s in " + file_.path().string();
                return Outcome::AlreadyExists;
            }
        HostCamera *record = recordOf(cameras, mac);
        // The new record's camera ID avoids only those in the file, since no numbers in use are
        // passed in.
        if (!record) record = &newRecord(cameras, mac, deviceId);
        record->deviceId = deviceId;
        changed = true;
        return Outcome::Ok;
    });
}

// `camera` is written only when the record is found; on any other outcome it keeps what the caller
// had in it.
Outcome HostState::find(const net::MacAddress &mac, HostCamera &camera) const {
    std::vector<HostCamera> cameras;
    if (const Outcome o = read(cameras); o != Outcome::Ok) return o;
    for (const auto &c : cameras)
        if (c.mac == mac) {
            camera = c;
            return Outcome::Ok;
        }
    return Outcome::NotFound;
}

template <typename Edit>
Outcome HostState::changeRecord(const net::MacAddress &mac, Edit &&edit) {
    return change([&](std::vector<HostCamera> &cameras, bool &changed) {
        HostCamera *record = recordOf(cameras, mac);
        if (!record) return Outcome::NotFound;
        // A copy, because `edit` works on the record in place and the old values are needed for
        // the comparison.
        const HostCamera before = *record;
        edit(*record);
        // Only these two fields decide whether the file is saved. An edit that touched another
        // field alone would be lost without an error, so a new setting has to be added to this
        // comparison.
        changed = record->multicastEnabled != before.multicastEnabled ||
                  record->multicastGroup != before.multicastGroup;
        return Outcome::Ok;
    });
}

Outcome HostState::setMulticastEnabled(const net::MacAddress &mac, bool enabled) {
    return changeRecord(mac, [&](HostCamera &c) { c.multicastEnabled = enabled; });
}

Outcome HostState::setMulticastGroup(const net::MacAddress &mac, std::uint32_t group) {
    // load() calls the whole file damaged over one bad group, so such a value must not reach it.
    if (!net::isMulticastGroup(group)) return Outcome::InvalidParameter;
    return changeRecord(mac, [&](HostCamera &c) { c.multicastGroup = group; });
}

}  // namespace orvyn::camera
