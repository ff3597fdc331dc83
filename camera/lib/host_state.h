// What the library keeps on this host about cameras that do not keep it themselves (cameras without
// our manufacturer features): each one's device ID, camera ID and multicast mode and group by its MAC
// address, in one small JSON file of the state folder that several processes change safely (flock +
// atomic replace).
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "lib/outcome.h"
#include "lib/state_folder.h"
#include "net/mac_address.h"

namespace orvyn::camera {

inline constexpr std::uint32_t kMaxDeviceId = 0x7FFF;
inline constexpr std::uint32_t kMaxCameraId = 254;
inline constexpr std::uint32_t kDefaultMulticastGroup = 0xEFFF0A01;  // 239.255.10.1

struct HostCamera {
    net::MacAddress mac{};
    std::uint32_t deviceId = 0;  // 1..0x7FFF, unique in the file
    std::uint32_t cameraId = 0;  // 1..254, unique in the file; 0: none left to give
    // The multicast mode and group a controller on this host streams with (written to SCDA0 at Start
    // Live); new cameras start off, with the group our cameras start with.
    bool multicastEnabled = false;
    std::uint32_t multicastGroup = kDefaultMulticastGroup;
};

// "<dir>/cameras.json", beside the passive multicast state and locked the same way (an exclusive flock
// on "<dir>/cameras.lock" from read to replace, so two processes never give out the same number; readers
// take a shared one). A missing file holds no camera.
//
// A damaged file (not JSON, a bad or repeated record, a FIFO or a device in its place, too large) or one
// that cannot be read answers StateFileError to every call and is left as it is: the numbers it holds
// are what programs open these cameras by, so nothing is overwritten until the user repairs or removes
// it. The log (the registry area) names the file, the fault and what to do.
// Numbers cameras of ours answer with, which a new record must not be given.
struct NumbersInUse {
    std::set<std::uint32_t> deviceIds;
    std::set<std::uint32_t> cameraIds;
};

class HostState {
public:
    explicit HostState(std::filesystem::path directory);

    Outcome read(std::vector<HostCamera> &cameras) const;
    // The record of `mac`; a camera without one gets the lowest device ID and the lowest camera ID from 1
    // up that no record holds and `avoid` does not name (a virtual device is known by its camera ID, so
    // one that a camera of ours answers with would clash).
    Outcome assign(const net::MacAddress &mac, const NumbersInUse &avoid, HostCamera &camera);
    // Gives the camera of `mac` (a record made when it has none) device ID `deviceId`: AlreadyExists
    // when another record holds it, InvalidParameter outside 1..0x7FFF. `refusal` says why not.
    Outcome setDeviceId(const net::MacAddress &mac, std::uint32_t deviceId, std::string &refusal);
    // The multicast mode or group of the camera of `mac` (NotFound without a record; InvalidParameter for
    // a group outside 224.0.0.1..239.255.255.255).
    Outcome setMulticastEnabled(const net::MacAddress &mac, bool enabled);
    Outcome setMulticastGroup(const net::MacAddress &mac, std::uint32_t group);
    // The record of `mac`, or NotFound.
    Outcome find(const net::MacAddress &mac, HostCamera &camera) const;

    std::filesystem::path statePath() const { return file_.path(); }

private:
    Outcome load(std::vector<HostCamera> &cameras) const;
    template <typename Change>
    Outcome change(Change &&apply);
    // Applies `edit` to the multicast settings of the record of `mac` (NotFound without one).
    template <typename Edit>
    Outcome changeRecord(const net::MacAddress &mac, Edit &&edit);

    StateFile file_;
};

}  // namespace orvyn::camera
