// The local system's passive multicast state: the passive mode, its init flag and the virtual devices,
// kept in one small JSON file that several processes change safely (flock + atomic replace).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/outcome.h"
#include "lib/state_folder.h"
#include "orvyn_api.h"

namespace orvyn::camera {

struct PassiveState {
    int passiveMode = 0;  // 0 off, 1 on
    bool initialized = false;
    std::vector<VirtualDeviceConfig> virtualDevices;
};

// An address one camera can have: not 0.0.0.0, not the broadcast address, not a multicast group.
bool isCameraAddress(std::uint32_t ip);
// The checks a virtual device must pass to be added (the camera ID still has to be free): a camera's
// device IP, multicast group 224.0.0.1..239.255.255.255, camera ID 1..254, error handling 1..4. Returns
// what is wrong with it ("cameraId 0 not in 1..254; ..."), empty when it passes.
std::string virtualDeviceProblem(const VirtualDeviceConfig &device);
bool isValidVirtualDevice(const VirtualDeviceConfig &device);

// Every operation reads the file afresh under the lock, so each process sees the others' changes.
// Changes hold an exclusive flock on "<dir>/passive-multicast.lock" from read to replace and write the
// new state to a temporary file that is fsynced and renamed over "<dir>/passive-multicast.json" (then
// the directory is fsynced): a reader sees the old state or the new, never half of one. Readers take a
// shared flock; in a folder they may not write they take it on the lock file as it is, or read without
// one when there is none.
//
// The directory is created with mode 0700 when missing and must be a directory owned by this user
// that nobody else may write; the file is 0600. A missing file is the empty state (mode off, not
// initialised, no devices).
//
// A damaged file (not JSON, truncated, wrong types, an invalid or duplicate record, or a FIFO or a
// device in its place, refused without blocking and never read): reads answer StateFileError; a change
// starts over from the empty state, so the next successful change writes a sound file again. A
// directory or a symbolic link in the file's place, or a file that cannot be read, fails every
// operation with StateFileError until it is taken away. The reason goes to stderr when ORVYN_LOG shows
// the registry area (e.g. ORVYN_LOG=1).
//
// MC_PASSIVE_INIT / MC_PASSIVE_DEINIT set and clear one system-wide flag, not a count: clients come
// and go (and may exit without a deinit), so a count would drift. Init needs the passive mode on;
// both are idempotent. Switching the passive mode off clears the flag too. Neither touches the
// virtual devices, which outlive the programs and are removed one by one by camera ID.
class PassiveRegistry {
public:
    explicit PassiveRegistry(std::filesystem::path directory);

    Outcome setPassiveMode(int mode);  // any non-zero value is on
    Outcome getPassiveMode(int &mode) const;
    Outcome init();
    Outcome deinit();
    Outcome addVirtualDevice(const VirtualDeviceConfig &device);
    Outcome removeVirtualDevice(std::int32_t cameraId);
    Outcome findVirtualDevice(std::int32_t cameraId, VirtualDeviceConfig &device) const;
    Outcome read(PassiveState &state) const;

    const std::filesystem::path &directory() const { return file_.directory(); }
    std::filesystem::path statePath() const { return file_.path(); }
    std::filesystem::path lockPath() const { return file_.lockPath(); }

private:
    template <typename Change>
    Outcome change(Change &&apply);
    Outcome load(PassiveState &state, bool *damagedFile = nullptr) const;
    Outcome store(const PassiveState &state);

    StateFile file_;
};

}  // namespace orvyn::camera
