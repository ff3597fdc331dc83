// A scripted stand-in for the camera library, for the window tests. It exports the C API of
// orvyn_api.h, records every call in order, and answers like one good camera unless a test scripts
// other replies.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvyn_api.h"

namespace fake {

// One call into the library, as the caller made it.
struct Call {
    std::string op;                 // operation name, e.g. "cameraMulticastControl"
    std::uint32_t handle = 0;       // handle, selector, or the handle word on entry for cameraOpen
    std::uint32_t command = 0;      // command, query, duration kind, colour mode or wait flag; else 0
    std::vector<std::uint8_t> in;   // bytes the parameter held on entry (handle word, duration, record)
    const void *pointer = nullptr;  // the pointer argument (parameter, record, memory or out pointer)
    std::uint32_t size = 0;         // the size argument, where the operation has one
    std::vector<long long> args;    // further numbers: width, height, bits per pixel, memory id
};

// A scripted answer: the status to return and, when set, the bytes written to the out parameter
// (the handle word for cameraOpen, the int for cameraQueryDuration, the record or parameter else).
// Without bytes the out parameter is left untouched.
struct Reply {
    int status = 0;
    std::optional<std::vector<std::uint8_t>> out;

    static Reply fail(int status) { return Reply{status, std::nullopt}; }
    static Reply bytes(int status, std::vector<std::uint8_t> data) { return Reply{status, std::move(data)}; }
    static Reply int32(int status, std::int32_t value);
    static Reply word(int status, std::uint32_t value);
};

// What the default answers report: one good camera with full multicast support.
struct Camera {
    std::uint32_t handle = 17;                                 // written by a successful cameraOpen
    DeviceInfo deviceInfo{};                                   // persistentIp 10.1.2.3 after reset()
    SensorInfo sensorInfo{};                                   // 640 x 480 after reset()
    std::int32_t multicastSupport = 3;                         // MC_GET_MULTICAST_SUPPORT
    std::int32_t multicastEnabled = 0;                         // MC_GET/SET_MULTICAST_ENABLED
    std::array<std::uint8_t, 4> multicastIp{239, 255, 10, 1};  // MC_GET/SET_MULTICAST_IP
    std::int32_t passiveMode = 0;                              // MC_GET/SET_PASSIVE_MODE
    bool passiveInitialised = false;                           // MC_PASSIVE_INIT / MC_PASSIVE_DEINIT
    std::vector<VirtualDeviceConfig> virtualDevices;           // MC_ADD/REMOVE_VIRTUAL_DEVICE
    std::optional<std::int32_t> uploadDurationMs;              // cameraQueryDuration; none: left untouched
    // cameraCurrentBuffer: with a frame set, copies it into the activated memory (or delivers the frame
    // itself when none is activated) and delivers that; without one, delivers the activated memory.
    std::optional<std::vector<std::uint8_t>> frame;
    // Overrides cameraCurrentBuffer: delivers exactly this pointer (nullptr: no memory).
    std::optional<char *> currentBufferOverride;
};

// Forgets every call, script and buffer and sets the default camera.
void reset();

// The camera the default answers come from; tests change it before the calls they drive.
Camera &camera();

// Every call since reset(), in order; or those of one operation.
const std::vector<Call> &calls();
std::vector<Call> callsOf(std::string_view op);
// Operation names of every call since reset(), in order.
std::vector<std::string> opNames();
void clearCalls();

// Runs on every call, right after it is recorded and before it is answered (e.g. to note the cursor or
// a timer's state at that moment). reset() removes it.
void setCallObserver(std::function<void(const Call &)> observer);

// Replies for `op` (and for cameraMulticastControl, cameraDeviceQuery and cameraQueryDuration, the
// command; else 0). Queued replies are used once each, in order; then the sticky one, if set; then the
// default camera's answer.
void queueReply(std::string_view op, std::uint32_t command, Reply reply);
void setReply(std::string_view op, std::uint32_t command, Reply reply);
// Drops the queued and sticky replies for (op, command): the default camera answers again.
void clearReply(std::string_view op, std::uint32_t command);

// Image memory handed out by cameraAllocateBuffer and not released yet.
struct Buffer {
    char *memory = nullptr;
    int id = 0;
    std::size_t bytes = 0;
};
std::vector<Buffer> liveBuffers();
// The memory last activated with cameraActivateBuffer (nullptr if none or released).
char *activatedBuffer();

// Byte helpers for scripted replies.
std::vector<std::uint8_t> bytesOf(const void *data, std::size_t size);
template <typename T>
std::vector<std::uint8_t> bytesOf(const T &value) {
    return bytesOf(&value, sizeof value);
}
std::int32_t int32Of(const std::vector<std::uint8_t> &bytes);  // first 4 bytes, host order

}  // namespace fake
