// The library's operations behind the C API: the table of open cameras (handles are small non-zero
// numbers), the open flow, the calls that reach a camera by device ID or camera ID (its multicast
// registers among them) and the local system's passive multicast state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/camera_multicast.h"
#include "lib/discovery.h"
#include "lib/open_camera.h"
#include "lib/outcome.h"
#include "lib/passive_registry.h"
#include "lib/settings.h"
#include "orvyn_api.h"
#include "sys/thread_safety.h"

namespace orvyn::camera {

// A handle word or selector taken apart: device ID or camera ID, and the open flags.
struct Selector {
    CameraQuery query;
    bool allowUpload = false;
};
// Device ID | SELECT_BY_DEVICE_ID (| OPEN_ALLOW_FIRMWARE_UPLOAD), or a plain camera ID 1..0x7FFF.
std::optional<Selector> parseSelector(std::uint32_t word);

class CameraLibrary {
public:
    explicit CameraLibrary(Settings settings);
    ~CameraLibrary();  // closes every camera still open

    const Settings &settings() const { return settings_; }
    // The passive multicast state, in the state folder worked out once from the settings.
    PassiveRegistry &registry() { return registry_; }

    Outcome open(std::uint32_t &word);
    Outcome close(std::uint32_t handle);
    Outcome queryUploadDuration(std::uint32_t word, int &milliseconds);
    Outcome readSensorInfo(std::uint32_t handle, SensorInfo &info);
    Outcome allocateBuffer(std::uint32_t handle, int width, int height, int bitsPerPixel, char *&memory,
                           int &id);
    Outcome activateBuffer(std::uint32_t handle, char *memory, int id);
    Outcome releaseBuffer(std::uint32_t handle, char *memory, int id);
    Outcome setColorMode(std::uint32_t handle, int mode);
    Outcome startLive(std::uint32_t handle);
    Outcome stopLive(std::uint32_t handle);
    Outcome currentBuffer(std::uint32_t handle, char *&memory);
    Outcome streamStats(std::uint32_t handle, StreamStats &stats);
    Outcome frameInfo(std::uint32_t handle, FrameInfo &info);
    Outcome deviceInfo(std::uint32_t selector, DeviceInfo &info);
    // Every camera that answers discovery, ordered by device ID.
    std::vector<DeviceInfo> listDevices();
    // Gives the camera of `mac`, one whose device ID the host state keeps, device ID `deviceId`; refused
    // (with the reason logged) when another camera has it, in the host state or answering with it.
    Outcome setDeviceId(const net::MacAddress &mac, std::uint32_t deviceId);
    // MC_GET_* / MC_SET_* of a camera (see camera_multicast.h); `value` as the C API gives it (an address:
    // first octet on top).
    Outcome multicastGet(std::uint32_t selector, std::uint32_t command, std::uint32_t &value);
    Outcome multicastSet(std::uint32_t selector, std::uint32_t command, std::uint32_t value);
    // FEATURE_QUERY_* of a camera (see cameraFeatureQuery): through the camera when it is open here,
    // else on a connection of its own, with control taken only for the writes of a set.
    Outcome featureQuery(std::uint32_t selector, std::uint32_t query, std::string_view request,
                         std::string &answer);

private:
    std::shared_ptr<OpenCamera> byHandle(std::uint32_t handle);
    // The open camera that device ID or camera ID names.
    std::shared_ptr<OpenCamera> byQuery(const CameraQuery &query) ORVYN_EXCLUDES(mutex_);
    std::shared_ptr<OpenCamera> byQueryLocked(const CameraQuery &query) ORVYN_REQUIRES(mutex_);
    // Runs `call` on the camera open as `handle`, or answers InvalidHandle.
    template <class Call>
    Outcome onHandle(std::uint32_t handle, Call &&call) {
        auto camera = byHandle(handle);
        return camera ? call(*camera) : Outcome::InvalidHandle;
    }
    // Opens the local system's virtual device `device` as `word`. Other opens go on meanwhile: only
    // its camera ID is held (Busy for a second open of it) while it waits for its stream.
    Outcome openVirtual(const VirtualDeviceConfig &device, std::uint32_t &word);
    Outcome insert(std::shared_ptr<OpenCamera> camera, std::uint32_t &handle);
    // Runs `call` on the camera `selector` names: the one this program has open, else the one that
    // answers discovery.
    Outcome onMulticastCamera(std::uint32_t selector,
                              const std::function<Outcome(const MulticastCamera &)> &call);

    Settings settings_;
    PassiveRegistry registry_;
    sys::Mutex mutex_;
    sys::Mutex openMutex_;  // one open of a real camera at a time, so one is never opened twice at once
    std::set<std::uint32_t> openingVirtual_
        ORVYN_GUARDED_BY(mutex_);  // camera IDs of virtual devices being opened
    std::map<std::uint32_t, std::shared_ptr<OpenCamera>> cameras_ ORVYN_GUARDED_BY(mutex_);
    std::uint32_t nextHandle_ ORVYN_GUARDED_BY(mutex_) = 1;
};

}  // namespace orvyn::camera
