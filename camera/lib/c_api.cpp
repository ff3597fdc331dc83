// The exported C functions of libOrvyn_api_64: argument checks, one call into the library, and its
// outcome as a STATUS_* code (toApiStatus). Nothing throws across this boundary.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lib/camera_library.h"
#include "net/ipv4.h"
#include "orvyn_api.h"

using namespace orvyn::camera;

namespace {

// Turns C calls into calls on one process-wide CameraLibrary, which is built from the environment
// on the first call that needs it. Each exported function runs its body inside guarded, checks its
// pointers and sizes there, and maps the library's outcome to a status. Because library() is
// reached only from inside guarded, a constructor that throws also ends as a status, and the next
// call tries to build it again. Most results go to a local first and reach the caller's memory
// only on success.
CameraLibrary &library() {
    static CameraLibrary lib(Settings::fromEnvironment());
    return lib;
}

// The registry belongs to the library object, so even commands that concern only virtual devices
// build the library first.
PassiveRegistry &registry() {
    return library().registry();
}

// Runs `body` and turns anything it throws into a status.
template <class Body>
int guarded(Body &&body) noexcept {
    // The bad_alloc handler must stay ahead of the catch-all, or running out of memory would be
    // reported as a camera error. As the function is noexcept, an exception that got past both
    // handlers would end the process.
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return STATUS_OUT_OF_MEMORY;
    } catch (...) {
        return STATUS_CAMERA_ERROR;
    }
}

// Handles the commands that act on this host's registry rather than on a camera. Each command
// demands the exact size of its parameter, so a caller built with another record layout is turned
// away before anything is read or written.
int localSystemControl(std::uint32_t command, void *parameter, std::uint32_t size) {
    switch (command) {
        case MC_PASSIVE_INIT:
        case MC_PASSIVE_DEINIT:
            // These two commands take no parameter, and passing one is an error rather than being
            // ignored.
            if (parameter != nullptr || size != 0) return STATUS_INVALID_PARAMETER;
            return toApiStatus(command == MC_PASSIVE_INIT ? registry().init() : registry().deinit());
        case MC_ADD_VIRTUAL_DEVICE:
        case MC_REMOVE_VIRTUAL_DEVICE: {
            if (!parameter || size != sizeof(VirtualDeviceConfig)) return STATUS_INVALID_PARAMETER;
            // The record is copied out with memcpy because `parameter` is an untyped pointer that
            // need not be aligned for it. Removal takes the same full record but uses only its
            // cameraId.
            VirtualDeviceConfig device;
            std::memcpy(&device, parameter, sizeof device);
            return toApiStatus(command == MC_ADD_VIRTUAL_DEVICE
                                   ? registry().addVirtualDevice(device)
                                   : registry().removeVirtualDevice(device.cameraId));
        }
        case MC_SET_PASSIVE_MODE: {
            if (!parameter || size != sizeof(int)) return STATUS_INVALID_PARAMETER;
            int mode = 0;
            std::memcpy(&mode, parameter, sizeof mode);
            return toApiStatus(registry().setPassiveMode(mode));
        }
        case MC_GET_PASSIVE_MODE: {
            if (!parameter || size != sizeof(int)) return STATUS_INVALID_PARAMETER;
            int mode = 0;
            int status = toApiStatus(registry().getPassiveMode(mode));
            // On failure the caller's integer keeps its old value.
            if (status == STATUS_SUCCESS) std::memcpy(parameter, &mode, sizeof mode);
            return status;
        }
        case MC_LIST_VIRTUAL_DEVICES: {
            if (!parameter || size != sizeof(VirtualDeviceList)) return STATUS_INVALID_PARAMETER;
            PassiveState state;
            int status = toApiStatus(registry().read(state));
            if (status != STATUS_SUCCESS) return status;
            // Sorting a copy by cameraId before the cut makes the order repeatable, and when there
            // are more devices than the list holds, those with the lowest ids are the ones
            // returned.
            auto devices = state.virtualDevices;
            std::sort(devices.begin(), devices.end(),
                      [](const auto &a, const auto &b) { return a.cameraId < b.cameraId; });
            // Zeroed first, so the entries past `count` reach the caller as zeros and not as stack
            // contents.
            VirtualDeviceList list{};
            list.count = static_cast<std::uint32_t>(
                std::min<std::size_t>(devices.size(), VIRTUAL_DEVICE_LIST_CAPACITY));
            std::copy_n(devices.begin(), list.count, list.devices);
            std::memcpy(parameter, &list, sizeof list);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

// Handles the multicast settings of the camera that `selector` names. Every command here carries
// exactly four bytes, either an address or an int, so one check covers them all; it comes before
// the switch, so a wrong size is reported even for an unknown command.
int cameraControl(std::uint32_t selector, std::uint32_t command, void *parameter, std::uint32_t size) {
    if (!parameter || size != 4) return STATUS_INVALID_PARAMETER;
    switch (command) {
        case MC_GET_MULTICAST_IP:
        case MC_GET_MULTICAST_ENABLED:
        case MC_GET_MULTICAST_SUPPORT: {
            std::uint32_t value = 0;
            auto o = library().multicastGet(selector, command, value);
            if (o != Outcome::Ok) return toApiStatus(o);
            // An address goes out as four separate bytes through ipv4ToBytes, while the two flags
            // go out as an int in the host's own byte order.
            if (command == MC_GET_MULTICAST_IP) {
                orvyn::net::ipv4ToBytes(
                    value, std::span<std::uint8_t, 4>(static_cast<std::uint8_t *>(parameter), 4));
            } else {
                int v = static_cast<int>(value);
                std::memcpy(parameter, &v, sizeof v);
            }
            return STATUS_SUCCESS;
        }
        case MC_SET_MULTICAST_IP: {
            const std::span<const std::uint8_t, 4> bytes(static_cast<const std::uint8_t *>(parameter), 4);
            return toApiStatus(library().multicastSet(selector, command, orvyn::net::ipv4FromBytes(bytes)));
        }
        case MC_SET_MULTICAST_ENABLED: {
            // Any nonzero value means enabled: 5 and -1 both reach the library as 1.
            int v = 0;
            std::memcpy(&v, parameter, sizeof v);
            return toApiStatus(library().multicastSet(selector, command, v != 0 ? 1 : 0));
        }
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

}  // namespace

extern "C" {

ORVYN_API int cameraOpen(uint32_t *handle, void *reserved) {
    return guarded([&] {
        // `reserved` is for later use: a caller that passes something there expects what this does not do.
        if (!handle || reserved) return STATUS_INVALID_PARAMETER;
        // The handle is read as well as written: its incoming value is handed to open, so the
        // caller must set it before the call. It is replaced only on success.
        std::uint32_t word = *handle;
        int status = toApiStatus(library().open(word));
        if (status == STATUS_SUCCESS) *handle = word;
        return status;
    });
}

ORVYN_API int cameraQueryDuration(uint32_t handle, int what, int *milliseconds) {
    return guarded([&] {
        if (!milliseconds) return STATUS_INVALID_PARAMETER;
        // Only the firmware upload has a duration to ask for; the pointer is checked first, so a
        // null one is reported even for an unknown `what`.
        if (what != DURATION_FIRMWARE_UPLOAD) return STATUS_NOT_SUPPORTED;
        int ms = 0;
        int status = toApiStatus(library().queryUploadDuration(handle, ms));
        if (status == STATUS_SUCCESS) *milliseconds = ms;
        return status;
    });
}

ORVYN_API int cameraReadSensorInfo(uint32_t handle, SensorInfo *info) {
    return guarded([&] {
        if (!info) return STATUS_INVALID_PARAMETER;
        return toApiStatus(library().readSensorInfo(handle, *info));
    });
}

ORVYN_API int cameraAllocateBuffer(uint32_t handle, int width, int height, int bitsPerPixel, char **memory,
                                   int *memoryId) {
    return guarded([&] {
        if (!memory || !memoryId) return STATUS_INVALID_PARAMETER;
        char *p = nullptr;
        int id = 0;
        int status = toApiStatus(library().allocateBuffer(handle, width, height, bitsPerPixel, p, id));
        // Pointer and id are handed over together, and neither is touched on failure.
        if (status == STATUS_SUCCESS) {
            *memory = p;
            *memoryId = id;
        }
        return status;
    });
}

ORVYN_API int cameraActivateBuffer(uint32_t handle, char *memory, int memoryId) {
    return guarded([&] { return toApiStatus(library().activateBuffer(handle, memory, memoryId)); });
}

ORVYN_API int cameraReleaseBuffer(uint32_t handle, char *memory, int memoryId) {
    return guarded([&] { return toApiStatus(library().releaseBuffer(handle, memory, memoryId)); });
}

ORVYN_API int cameraSetColorMode(uint32_t handle, int mode) {
    return guarded([&] { return toApiStatus(library().setColorMode(handle, mode)); });
}

// The wait argument is accepted but has no effect, here and in cameraStopLive.
ORVYN_API int cameraStartLive(uint32_t handle, int /*wait*/) {
    return guarded([&] { return toApiStatus(library().startLive(handle)); });
}

ORVYN_API int cameraStopLive(uint32_t handle, int /*wait*/) {
    return guarded([&] { return toApiStatus(library().stopLive(handle)); });
}

ORVYN_API int cameraCurrentBuffer(uint32_t handle, char **memory) {
    return guarded([&] {
        // Unlike most outputs here, this one is cleared before the library is asked, so after a
        // failure the caller holds null and not the pointer of an earlier frame.
        if (!memory) return STATUS_INVALID_PARAMETER;
        *memory = nullptr;
        char *current = nullptr;
        int status = toApiStatus(library().currentBuffer(handle, current));
        if (status == STATUS_SUCCESS) *memory = current;
        return status;
    });
}

ORVYN_API int cameraClose(uint32_t handle) {
    return guarded([&] { return toApiStatus(library().close(handle)); });
}

// The list and the id assignment concern no single open camera and require selector 0; only the
// info query passes the selector on to the library.
ORVYN_API int cameraDeviceQuery(uint32_t selector, uint32_t query, void *data, uint32_t size) {
    return guarded([&] {
        if (query == DEVICE_QUERY_LIST) {
            if (selector != 0 || !data || size != sizeof(DeviceList)) return STATUS_INVALID_PARAMETER;
            const auto devices = library().listDevices();
            // make_unique zeroes the record, so unused entries are zeros; if the allocation fails,
            // guarded returns STATUS_OUT_OF_MEMORY.
            auto list = std::make_unique<DeviceList>();
            // The count is the number of devices found, while at most DEVICE_LIST_CAPACITY entries
            // are copied, so a reader must bound its loop by both.
            list->count = static_cast<std::uint32_t>(devices.size());
            std::copy_n(devices.begin(), std::min<std::size_t>(devices.size(), DEVICE_LIST_CAPACITY),
                        list->devices);
            std::memcpy(data, list.get(), sizeof *list);
            return STATUS_SUCCESS;
        }
        if (query == DEVICE_QUERY_SET_DEVICE_ID) {
            if (selector != 0 || !data || size != sizeof(DeviceIdAssignment)) return STATUS_INVALID_PARAMETER;
            DeviceIdAssignment assignment;
            std::memcpy(&assignment, data, sizeof assignment);
            orvyn::net::MacAddress mac;
            std::copy_n(assignment.mac, mac.size(), mac.begin());
            return toApiStatus(library().setDeviceId(mac, assignment.deviceId));
        }
        if (query != DEVICE_QUERY_GET_INFO) return STATUS_NOT_SUPPORTED;
        if (!data || size != sizeof(DeviceInfo)) return STATUS_INVALID_PARAMETER;
        DeviceInfo info{};
        int status = toApiStatus(library().deviceInfo(selector, info));
        if (status == STATUS_SUCCESS) std::memcpy(data, &info, sizeof info);
        return status;
    });
}

ORVYN_API int cameraMulticastControl(uint32_t selector, uint32_t command, void *parameter, uint32_t size) {
    return guarded([&] {
        // The second-lowest byte of the command picks the group: 0x2003 & 0xFF00 is 0x2000, a
        // local command. The mask drops the higher bits, but the switches compare the whole
        // command, so a stray high bit ends there as not supported.
        if ((command & 0xFF00u) == 0x2000u) {
            if (selector != 0) return STATUS_INVALID_PARAMETER;
            return localSystemControl(command, parameter, size);
        }
        if ((command & 0xFF00u) == 0x1000u) return cameraControl(selector, command, parameter, size);
        return STATUS_NOT_SUPPORTED;
    });
}

ORVYN_API int cameraGetStreamStats(uint32_t handle, StreamStats *stats, uint32_t size) {
    return guarded([&] {
        // The size must match exactly, which catches a caller compiled against a different
        // StreamStats.
        if (!stats || size != sizeof(StreamStats)) return STATUS_INVALID_PARAMETER;
        StreamStats s{};
        int status = toApiStatus(library().streamStats(handle, s));
        if (status == STATUS_SUCCESS) *stats = s;
        return status;
    });
}

ORVYN_API int cameraGetFrameInfo(uint32_t handle, FrameInfo *info, uint32_t size) {
    return guarded([&] {
        if (!info || size != sizeof(FrameInfo)) return STATUS_INVALID_PARAMETER;
        FrameInfo f{};
        int status = toApiStatus(library().frameInfo(handle, f));
        if (status == STATUS_SUCCESS) *info = f;
        return status;
    });
}

ORVYN_API int cameraFeatureQuery(uint32_t selector, uint32_t query, const char *request, char *answer,
                                 uint32_t size, uint32_t *needed) {
    return guarded([&] {
        if (!answer || size == 0) return STATUS_INVALID_PARAMETER;
        // Only the tree query may come without a request; for it, null is passed on as an empty
        // string.
        if (query != FEATURE_QUERY_TREE && !request) return STATUS_INVALID_PARAMETER;
        std::string text;
        const int status = toApiStatus(library().featureQuery(selector, query, request ? request : "", text));
        // The size needed counts the terminator and is set whether or not the text fits, so a
        // caller can retry with a larger buffer. A 10-character answer reports 11; with a size of
        // 10 the caller gets an empty string and STATUS_INVALID_PARAMETER.
        if (needed) *needed = static_cast<std::uint32_t>(std::min<std::size_t>(text.size() + 1, UINT32_MAX));
        if (text.size() + 1 > size) {
            answer[0] = '\0';
            return text.empty() ? status : STATUS_INVALID_PARAMETER;
        }
        // The text is copied whatever the status, so any text that comes with a failure reaches
        // the caller too.
        std::memcpy(answer, text.c_str(), text.size() + 1);
        return status;
    });
}

}  // extern "C"
