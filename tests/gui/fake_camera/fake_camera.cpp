// The scripted fake camera library: the C API of orvyn_api.h over a call record and a script.
#include "fake_camera.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>

namespace fake {
namespace {

// Answers the camera library's C functions from one process-wide state: the call record, the
// scripted replies, the allocated buffers and a camera whose fields serve as defaults. An exported
// function records its arguments, tells the observer, then looks up a scripted reply, and without
// one works from the camera state. cameraOpen differs in refusing a null handle before the lookup.
// The state outlives a test, so reset() has to run before each test that relies on the defaults.
struct Script {
    std::deque<std::optional<Reply>> queued;
    std::optional<Reply> sticky;
};

// Owns one image block. The block stays at its address when the buffer list grows or shifts, so
// the pointer given to the caller holds until release or reset().
struct OwnedBuffer {
    std::unique_ptr<char[]> memory;
    int id = 0;
    std::size_t bytes = 0;
};

struct World {
    Camera camera;
    std::vector<Call> calls;
    std::map<std::pair<std::string, std::uint32_t>, Script, std::less<>> scripts;
    std::vector<OwnedBuffer> buffers;
    // Not owned, and kept just as the caller passed it to cameraActivateBuffer.
    char *activated = nullptr;
    int nextBufferId = 1;
    std::function<void(const Call &)> observer;
};

// Built on first use without setDefaults(), so the device and sensor info stay zero until the
// first reset().
World &world() {
    static World w;
    return w;
}

// Starts from a fresh Camera so that whatever a test changed is gone, then fills in the fields
// whose defaults the struct itself does not give.
void setDefaults(Camera &c) {
    c = Camera{};
    c.deviceInfo.deviceId = 1001;
    c.deviceInfo.cameraId = 1;
    const std::uint8_t persistent[4] = {10, 1, 2, 3};
    std::memcpy(c.deviceInfo.persistentIp, persistent, 4);
    std::memcpy(c.deviceInfo.currentIp, persistent, 4);
    c.sensorInfo.maxWidth = 640;
    c.sensorInfo.maxHeight = 480;
    c.sensorInfo.pixelFormat = 0x02180014;
    std::strcpy(c.sensorInfo.sensorName, "fake sensor");
}

// The returned reference points into the call vector and holds only until the next call is
// recorded. Callers therefore add `in` and `args` before they run the observer, which may call the
// library again.
Call &record(std::string op, std::uint32_t handle, std::uint32_t command, const void *pointer,
             std::uint32_t size) {
    Call call;
    call.op = std::move(op);
    call.handle = handle;
    call.command = command;
    call.pointer = pointer;
    call.size = size;
    world().calls.push_back(std::move(call));
    return world().calls.back();
}

// Tells the observer about the call once its arguments are recorded.
void observed(const Call &call) {
    if (!world().observer) return;
    const Call copy = call;  // the observer may call again and move the record
    world().observer(copy);
}

// The next scripted reply for (op, command), if any.
std::optional<Reply> scripted(std::string_view op, std::uint32_t command) {
    auto &scripts = world().scripts;
    const auto it = scripts.find(std::pair<std::string, std::uint32_t>(std::string(op), command));
    if (it == scripts.end()) return std::nullopt;
    // Queued replies go first and are removed as they are handed out: with A and B queued and S
    // sticky, four calls get A, B, S, S.
    if (!it->second.queued.empty()) {
        std::optional<Reply> reply = std::move(it->second.queued.front());
        it->second.queued.pop_front();
        return reply;
    }
    // Returned as a copy, so it stays for later calls. It is empty when only queued replies were
    // set and they are used up, and then the default answer applies.
    return it->second.sticky;
}

// Writes a scripted reply's bytes into an out parameter of `capacity` bytes.
int apply(const Reply &reply, void *out, std::size_t capacity) {
    // Copies no more than both sides hold: 4 scripted bytes for a 16-byte parameter change its
    // first 4 and leave the other 12. The status is returned even if nothing could be written.
    if (reply.out && out != nullptr)
        std::memcpy(out, reply.out->data(), std::min(capacity, reply.out->size()));
    return reply.status;
}

int writeValue(void *parameter, std::uint32_t size, const void *value, std::size_t valueSize) {
    // A parameter larger than the value is accepted and its tail left untouched; a smaller one is
    // refused before anything is written.
    if (parameter == nullptr || size < valueSize) return STATUS_INVALID_PARAMETER;
    std::memcpy(parameter, value, valueSize);
    return STATUS_SUCCESS;
}

// The mirror of writeValue: a refused parameter leaves the camera's field as it was.
int readValue(const void *parameter, std::uint32_t size, void *value, std::size_t valueSize) {
    if (parameter == nullptr || size < valueSize) return STATUS_INVALID_PARAMETER;
    std::memcpy(value, parameter, valueSize);
    return STATUS_SUCCESS;
}

// Set and get commands work on the same Camera field, so a value set by the program is what it
// reads back, and what the test sees through camera().
int multicastDefault(std::uint32_t command, void *parameter, std::uint32_t size) {
    Camera &c = world().camera;
    switch (command) {
        case MC_SET_MULTICAST_IP:
            return readValue(parameter, size, c.multicastIp.data(), 4);
        case MC_GET_MULTICAST_IP:
            return writeValue(parameter, size, c.multicastIp.data(), 4);
        case MC_SET_MULTICAST_ENABLED:
            return readValue(parameter, size, &c.multicastEnabled, 4);
        case MC_GET_MULTICAST_ENABLED:
            return writeValue(parameter, size, &c.multicastEnabled, 4);
        case MC_GET_MULTICAST_SUPPORT:
            return writeValue(parameter, size, &c.multicastSupport, 4);
        case MC_PASSIVE_INIT:
            c.passiveInitialised = true;
            return STATUS_SUCCESS;
        case MC_PASSIVE_DEINIT:
            c.passiveInitialised = false;
            return STATUS_SUCCESS;
        case MC_SET_PASSIVE_MODE:
            return readValue(parameter, size, &c.passiveMode, 4);
        case MC_GET_PASSIVE_MODE:
            return writeValue(parameter, size, &c.passiveMode, 4);
        case MC_ADD_VIRTUAL_DEVICE: {
            VirtualDeviceConfig config{};
            const int status = readValue(parameter, size, &config, sizeof config);
            // Duplicates are not filtered: adding the same camera twice gives two entries.
            if (status == STATUS_SUCCESS) c.virtualDevices.push_back(config);
            return status;
        }
        case MC_REMOVE_VIRTUAL_DEVICE: {
            VirtualDeviceConfig config{};
            const int status = readValue(parameter, size, &config, sizeof config);
            if (status != STATUS_SUCCESS) return status;
            auto &devices = c.virtualDevices;
            // Only cameraId is compared, and only the first match goes: removing 5 from the ids 5,
            // 7, 5 leaves 7, 5.
            const auto it = std::find_if(devices.begin(), devices.end(), [&](const VirtualDeviceConfig &d) {
                return d.cameraId == config.cameraId;
            });
            if (it == devices.end()) return STATUS_NOT_FOUND;
            devices.erase(it);
            return STATUS_SUCCESS;
        }
        default:
            return STATUS_NOT_SUPPORTED;
    }
}

}  // namespace

Reply Reply::int32(int status, std::int32_t value) {
    return Reply{status, bytesOf(value)};
}
Reply Reply::word(int status, std::uint32_t value) {
    return Reply{status, bytesOf(value)};
}

// Frees the image blocks too, so pointers from earlier allocations must not be used afterwards.
// Buffer ids start at 1 again.
void reset() {
    World &w = world();
    setDefaults(w.camera);
    w.calls.clear();
    w.scripts.clear();
    w.buffers.clear();
    w.activated = nullptr;
    w.nextBufferId = 1;
    w.observer = nullptr;
}

Camera &camera() {
    return world().camera;
}

// A view of the live record, not a copy: a further library call can move its elements, so
// references into it should not be kept across one.
const std::vector<Call> &calls() {
    return world().calls;
}

std::vector<Call> callsOf(std::string_view op) {
    std::vector<Call> result;
    for (const Call &call : world().calls)
        if (call.op == op) result.push_back(call);
    return result;
}

std::vector<std::string> opNames() {
    std::vector<std::string> names;
    for (const Call &call : world().calls) names.push_back(call.op);
    return names;
}

// Drops the record only; scripts, buffers, the observer and the camera state stay, which lets a
// test look at just the calls after its setup.
void clearCalls() {
    world().calls.clear();
}

void setCallObserver(std::function<void(const Call &)> observer) {
    world().observer = std::move(observer);
}

void queueReply(std::string_view op, std::uint32_t command, Reply reply) {
    world().scripts[{std::string(op), command}].queued.push_back(std::move(reply));
}

// Replaces an earlier sticky reply but leaves queued ones in place, and those are still used
// first.
void setReply(std::string_view op, std::uint32_t command, Reply reply) {
    world().scripts[{std::string(op), command}].sticky = std::move(reply);
}

void clearReply(std::string_view op, std::uint32_t command) {
    world().scripts.erase(std::pair<std::string, std::uint32_t>(std::string(op), command));
}

std::vector<Buffer> liveBuffers() {
    std::vector<Buffer> result;
    for (const OwnedBuffer &b : world().buffers) result.push_back(Buffer{b.memory.get(), b.id, b.bytes});
    return result;
}

char *activatedBuffer() {
    return world().activated;
}

std::vector<std::uint8_t> bytesOf(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const std::uint8_t *>(data);
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

// Bytes past the fourth are ignored and missing ones count as zero: {1, 2} gives 513 on a
// little-endian host.
std::int32_t int32Of(const std::vector<std::uint8_t> &bytes) {
    std::int32_t value = 0;
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

}  // namespace fake

using fake::world;

extern "C" {

ORVYN_API int cameraOpen(uint32_t *handle, void *reserved) {
    fake::Call &call = fake::record("cameraOpen", handle ? *handle : 0, 0, reserved, 0);
    // Taken before the answer overwrites the word, so a test can see what the caller passed in.
    if (handle != nullptr) call.in = fake::bytesOf(*handle);
    fake::observed(call);
    // Comes before the script lookup, so a call with a null handle does not use up a queued reply.
    if (handle == nullptr) return STATUS_INVALID_PARAMETER;
    if (auto reply = fake::scripted("cameraOpen", 0)) return fake::apply(*reply, handle, sizeof *handle);
    *handle = world().camera.handle;
    return STATUS_SUCCESS;
}

ORVYN_API int cameraQueryDuration(uint32_t handle, int what, int *milliseconds) {
    fake::Call &call =
        fake::record("cameraQueryDuration", handle, static_cast<uint32_t>(what), milliseconds, 0);
    if (milliseconds != nullptr) call.in = fake::bytesOf(*milliseconds);
    fake::observed(call);
    // Replies are looked up by the kind of duration asked for, so each kind can be scripted
    // separately.
    if (auto reply = fake::scripted("cameraQueryDuration", static_cast<uint32_t>(what)))
        return fake::apply(*reply, milliseconds, sizeof *milliseconds);
    if (milliseconds != nullptr && world().camera.uploadDurationMs)
        *milliseconds = *world().camera.uploadDurationMs;
    return STATUS_SUCCESS;
}

ORVYN_API int cameraReadSensorInfo(uint32_t handle, SensorInfo *info) {
    fake::observed(fake::record("cameraReadSensorInfo", handle, 0, info, sizeof(SensorInfo)));
    if (auto reply = fake::scripted("cameraReadSensorInfo", 0))
        return fake::apply(*reply, info, sizeof *info);
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    *info = world().camera.sensorInfo;
    return STATUS_SUCCESS;
}

ORVYN_API int cameraAllocateBuffer(uint32_t handle, int width, int height, int bitsPerPixel, char **memory,
                                   int *memoryId) {
    fake::Call &call = fake::record("cameraAllocateBuffer", handle, 0, memory, 0);
    call.args = {width, height, bitsPerPixel};
    fake::observed(call);
    // A scripted reply gives only a status here: even with a success status no buffer is made and
    // both out parameters keep their values.
    if (auto reply = fake::scripted("cameraAllocateBuffer", 0)) return reply->status;
    if (memory == nullptr || memoryId == nullptr || width < 0 || height < 0 || bitsPerPixel <= 0)
        return STATUS_INVALID_PARAMETER;
    fake::OwnedBuffer buffer;
    // Whole bytes, rounded down: 640 x 480 at 24 bits gives 921600, and 3 x 1 at 12 bits gives 36
    // / 8 = 4.
    buffer.bytes = std::size_t(width) * std::size_t(height) * std::size_t(bitsPerPixel) / 8;
    // The memory starts zeroed. An empty image still gets a one-byte block, while `bytes` stays 0
    // so that no frame data is copied into it.
    buffer.memory = std::make_unique<char[]>(buffer.bytes == 0 ? 1 : buffer.bytes);
    buffer.id = world().nextBufferId++;
    *memory = buffer.memory.get();
    *memoryId = buffer.id;
    world().buffers.push_back(std::move(buffer));
    return STATUS_SUCCESS;
}

ORVYN_API int cameraActivateBuffer(uint32_t handle, char *memory, int memoryId) {
    fake::Call &call = fake::record("cameraActivateBuffer", handle, 0, memory, 0);
    call.args = {memoryId};
    fake::observed(call);
    if (auto reply = fake::scripted("cameraActivateBuffer", 0)) return reply->status;
    // The id is recorded but not checked against the buffers, and a null pointer leaves nothing
    // activated.
    world().activated = memory;
    return STATUS_SUCCESS;
}

ORVYN_API int cameraReleaseBuffer(uint32_t handle, char *memory, int memoryId) {
    fake::Call &call = fake::record("cameraReleaseBuffer", handle, 0, memory, 0);
    call.args = {memoryId};
    fake::observed(call);
    // A scripted reply skips the release, so the buffer stays in liveBuffers() whatever the status
    // says.
    if (auto reply = fake::scripted("cameraReleaseBuffer", 0)) return reply->status;
    auto &buffers = world().buffers;
    // Address and id must both match; a wrong pair is refused and frees nothing.
    const auto it = std::find_if(buffers.begin(), buffers.end(), [&](const fake::OwnedBuffer &b) {
        return b.memory.get() == memory && b.id == memoryId;
    });
    if (it == buffers.end()) return STATUS_INVALID_PARAMETER;
    // Forgotten together with the block, so that cameraCurrentBuffer does not go on to deliver
    // freed memory.
    if (world().activated == memory) world().activated = nullptr;
    buffers.erase(it);
    return STATUS_SUCCESS;
}

ORVYN_API int cameraSetColorMode(uint32_t handle, int mode) {
    fake::observed(fake::record("cameraSetColorMode", handle, static_cast<uint32_t>(mode), nullptr, 0));
    // The mode is recorded as the command, but replies are looked up under 0, so one script covers
    // every mode.
    if (auto reply = fake::scripted("cameraSetColorMode", 0)) return reply->status;
    return mode == COLOR_MODE_RGB24 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

ORVYN_API int cameraStartLive(uint32_t handle, int wait) {
    fake::observed(fake::record("cameraStartLive", handle, static_cast<uint32_t>(wait), nullptr, 0));
    if (auto reply = fake::scripted("cameraStartLive", 0)) return reply->status;
    return STATUS_SUCCESS;
}

ORVYN_API int cameraStopLive(uint32_t handle, int wait) {
    fake::observed(fake::record("cameraStopLive", handle, static_cast<uint32_t>(wait), nullptr, 0));
    if (auto reply = fake::scripted("cameraStopLive", 0)) return reply->status;
    return STATUS_SUCCESS;
}

ORVYN_API int cameraCurrentBuffer(uint32_t handle, char **memory) {
    fake::observed(fake::record("cameraCurrentBuffer", handle, 0, memory, 0));
    if (auto reply = fake::scripted("cameraCurrentBuffer", 0)) return reply->status;
    if (memory == nullptr) return STATUS_INVALID_PARAMETER;
    fake::Camera &c = world().camera;
    // Tests whether an override is set, not whether it is null: an override of nullptr reports
    // success with no memory.
    if (c.currentBufferOverride) {
        *memory = *c.currentBufferOverride;
        return STATUS_SUCCESS;
    }
    char *target = world().activated;
    if (c.frame) {
        if (target == nullptr) {
            *memory = reinterpret_cast<char *>(c.frame->data());
            return STATUS_SUCCESS;
        }
        // The search supplies the block's size, which limits the copy. Activated memory that is
        // not in the list is delivered without being written.
        for (const fake::OwnedBuffer &b : world().buffers)
            if (b.memory.get() == target)
                std::memcpy(target, c.frame->data(), std::min(b.bytes, c.frame->size()));
    }
    *memory = target;
    return STATUS_SUCCESS;
}

ORVYN_API int cameraClose(uint32_t handle) {
    // Closing leaves the buffers and the activated memory alone, so a test can still find what the
    // program did not release.
    fake::observed(fake::record("cameraClose", handle, 0, nullptr, 0));
    if (auto reply = fake::scripted("cameraClose", 0)) return reply->status;
    return STATUS_SUCCESS;
}

ORVYN_API int cameraDeviceQuery(uint32_t selector, uint32_t query, void *data, uint32_t size) {
    fake::Call &call = fake::record("cameraDeviceQuery", selector, query, data, size);
    // Copies `size` bytes before the answer overwrites them, so a non-null `data` must really be
    // that long.
    if (data != nullptr) call.in = fake::bytesOf(data, size);
    fake::observed(call);
    if (auto reply = fake::scripted("cameraDeviceQuery", query)) return fake::apply(*reply, data, size);
    if (query != DEVICE_QUERY_GET_INFO) return STATUS_NOT_SUPPORTED;
    return fake::writeValue(data, size, &world().camera.deviceInfo, sizeof(DeviceInfo));
}

ORVYN_API int cameraMulticastControl(uint32_t selector, uint32_t command, void *parameter, uint32_t size) {
    fake::Call &call = fake::record("cameraMulticastControl", selector, command, parameter, size);
    // Get commands write their result into this same parameter, so its contents on entry have to
    // be saved first.
    if (parameter != nullptr) call.in = fake::bytesOf(parameter, size);
    fake::observed(call);
    if (auto reply = fake::scripted("cameraMulticastControl", command))
        return fake::apply(*reply, parameter, size);
    return fake::multicastDefault(command, parameter, size);
}

ORVYN_API int cameraGetStreamStats(uint32_t handle, StreamStats *stats, uint32_t size) {
    fake::observed(fake::record("cameraGetStreamStats", handle, 0, stats, size));
    if (auto reply = fake::scripted("cameraGetStreamStats", 0)) return fake::apply(*reply, stats, size);
    // The size must match exactly here, whereas writeValue also takes a larger one. A scripted
    // reply is applied before this check.
    if (stats == nullptr || size != sizeof(StreamStats)) return STATUS_INVALID_PARAMETER;
    *stats = StreamStats{};
    return STATUS_SUCCESS;
}

}  // extern "C"
