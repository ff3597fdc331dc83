// Opening, closing and querying cameras; the handle table.
#include "lib/camera_library.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/api_records.h"
#include "lib/camera_features.h"
#include "lib/camera_multicast.h"
#include "lib/control_privilege.h"
#include "lib/controller_camera.h"
#include "lib/feature_answers.h"
#include "lib/firmware_upload.h"
#include "lib/host_state.h"
#include "lib/log.h"
#include "lib/virtual_device.h"
#include "protocol/registers.h"
#include "stream_counters.h"

namespace orvyn::camera {

namespace reg = protocol::reg;

namespace {

// Keeps the table from handles to open cameras and runs camera calls through it. Opening turns a
// selector word into a virtual device if the registry has one of that number, else into a camera
// found by discovery, which is put under control, updated if allowed and read out before insert
// gives it a handle. openMutex_ covers a whole opening and mutex_ just the moments the table is
// touched, so slow network work does not hold up other handles. Cameras are shared pointers, so
// one that is closed lives on until a call still using it ends.
constexpr std::uint32_t kNumberMask = 0x7FFF;
// Handles run from 1 to 32767, since 0 is skipped, so this is also the largest number of cameras
// open at once.
constexpr std::uint32_t kMaxHandle = 0x7FFF;

}  // namespace

std::optional<Selector> parseSelector(std::uint32_t word) {
    if ((word & ~(kNumberMask | SELECT_BY_DEVICE_ID | OPEN_ALLOW_FIRMWARE_UPLOAD)) != 0) return std::nullopt;
    Selector s;
    s.allowUpload = (word & OPEN_ALLOW_FIRMWARE_UPLOAD) != 0;
    s.query.by = (word & SELECT_BY_DEVICE_ID) != 0 ? CameraQuery::By::DeviceId : CameraQuery::By::CameraId;
    s.query.number = word & kNumberMask;
    // Numbers run 1..0x7FFF for both kinds; a device ID past that would overlap the flag bits.
    if (s.query.number == 0) return std::nullopt;
    return s;
}

CameraLibrary::CameraLibrary(Settings settings)
    : settings_(std::move(settings)), registry_(stateDirectoryOf(settings_)) {}

CameraLibrary::~CameraLibrary() {
    std::map<std::uint32_t, std::shared_ptr<OpenCamera>> cameras;
    {
        sys::MutexLock lock(mutex_);
        cameras.swap(cameras_);
    }
}

std::shared_ptr<OpenCamera> CameraLibrary::byHandle(std::uint32_t handle) {
    sys::MutexLock lock(mutex_);
    auto it = cameras_.find(handle);
    return it == cameras_.end() ? nullptr : it->second;
}

std::shared_ptr<OpenCamera> CameraLibrary::byQuery(const CameraQuery &query) {
    sys::MutexLock lock(mutex_);
    return byQueryLocked(query);
}

std::shared_ptr<OpenCamera> CameraLibrary::byQueryLocked(const CameraQuery &query) {
    for (auto &[handle, cam] : cameras_) {
        if (query.by == CameraQuery::By::DeviceId && cam->passive()) continue;  // it has no device ID
        std::uint32_t number = query.by == CameraQuery::By::DeviceId ? cam->deviceId() : cam->cameraId();
        if (number == query.number) return cam;
    }
    return nullptr;
}

Outcome CameraLibrary::open(std::uint32_t &word) {
    auto sel = parseSelector(word);
    if (!sel) return Outcome::InvalidParameter;
    if (sel->query.by == CameraQuery::By::CameraId && !sel->allowUpload) {
        VirtualDeviceConfig device{};
        if (registry_.findVirtualDevice(static_cast<std::int32_t>(sel->query.number), device) == Outcome::Ok)
            return openVirtual(device, word);
        // No such virtual device: the number may name a real camera.
    }
    sys::MutexLock openLock(openMutex_);
    if (byQuery(sel->query)) return Outcome::Busy;
    auto found = findCamera(settings_, sel->query);
    if (!found) return Outcome::NoCamera;
    {
        sys::MutexLock lock(mutex_);
        for (auto &[h, cam] : cameras_)
            if (!cam->passive() && cam->endpoint() == found->endpoint) return Outcome::Busy;
    }
    GvcpClient &client = *found->client;
    // The camera's description says whether its firmware is outdated (reads need no control).
    std::optional<CameraFeatures> features;
    if (auto o = openCameraFeatures(settings_, client, features); o != Outcome::Ok) return o;
    FirmwareStatus firmware;
    if (auto o = readFirmwareStatus(*features, firmware); o != Outcome::Ok) return o;
    // The caller's word stays as it was, so it still names the camera for the retry.
    if (firmware.outdated && !sel->allowUpload) return Outcome::FirmwareUploadNeeded;

    // Freed again when the open fails on the way.
    ControlPrivilege control(client);
    if (auto r = control.take(); !r) return outcomeOf(r);
    if (firmware.outdated) {
        if (auto o = uploadFirmware(settings_, *found, *features, firmware); o != Outcome::Ok) return o;
        if (auto r = control.take(); !r) return outcomeOf(r);  // the reboot dropped control
    }

    std::shared_ptr<ControllerCamera> camera;
    if (auto o = openControllerCamera(settings_, std::move(*found), std::move(*features), std::move(control),
                                      camera);
        o != Outcome::Ok)
        return o;
    return insert(std::move(camera), word);
}

Outcome CameraLibrary::insert(std::shared_ptr<OpenCamera> camera, std::uint32_t &word) {
    sys::MutexLock lock(mutex_);
    if (cameras_.size() >= kMaxHandle) return Outcome::OutOfMemory;
    while (nextHandle_ == 0 || nextHandle_ > kMaxHandle || cameras_.contains(nextHandle_))
        nextHandle_ = nextHandle_ >= kMaxHandle ? 1 : nextHandle_ + 1;
    std::uint32_t handle = nextHandle_;
    nextHandle_ = nextHandle_ >= kMaxHandle ? 1 : nextHandle_ + 1;
    logInfo(LogArea::Control, "opened %s %s as handle %u", camera->passive() ? "virtual device of" : "camera",
            formatIpv4(camera->endpoint().ip).c_str(), handle);
    cameras_.emplace(handle, std::move(camera));
    word = handle;
    return Outcome::Ok;
}

Outcome CameraLibrary::openVirtual(const VirtualDeviceConfig &device, std::uint32_t &word) {
    const auto cameraId = static_cast<std::uint32_t>(device.cameraId);
    // The camera ID is taken while the open waits for its stream, without holding up other opens.
    class Opening {
    public:
        Opening(CameraLibrary &library, std::uint32_t id) : library_(library), id_(id) {
            sys::MutexLock lock(library_.mutex_);
            taken_ = !library_.byQueryLocked({CameraQuery::By::CameraId, id_}) &&
                     library_.openingVirtual_.insert(id_).second;
        }
        ~Opening() {
            if (!taken_) return;
            sys::MutexLock lock(library_.mutex_);
            library_.openingVirtual_.erase(id_);
        }
        bool taken() const { return taken_; }

    private:
        CameraLibrary &library_;
        std::uint32_t id_;
        bool taken_ = false;
    };
    Opening opening(*this, cameraId);
    if (!opening.taken()) return Outcome::Busy;
    int mode = 0;
    if (registry_.getPassiveMode(mode) != Outcome::Ok || mode == 0) return Outcome::PassiveModeOff;
    std::shared_ptr<OpenCamera> camera;
    if (auto o = openVirtualDevice(settings_, device, camera); o != Outcome::Ok) return o;
    // In the table before the camera ID is given back, so no second open of it slips in between.
    return insert(std::move(camera), word);
}

Outcome CameraLibrary::close(std::uint32_t handle) {
    std::shared_ptr<OpenCamera> camera;
    {
        sys::MutexLock lock(mutex_);
        auto it = cameras_.find(handle);
        if (it == cameras_.end()) return Outcome::InvalidHandle;
        camera = std::move(it->second);
        cameras_.erase(it);
    }
    if (camera->streamed() && logEnabled(LogArea::Stream, LogLevel::Info)) {
        const std::string counters =
            streamCountersText(camera->streamStats(), [](const StreamCounter &c) { return c.nameWith('_'); });
        logInfo(LogArea::Stream, "stream stats handle=%u %s", handle, counters.c_str());
    }
    camera.reset();  // stops the stream and the heartbeat and frees control, outside the table's lock
    return Outcome::Ok;
}

Outcome CameraLibrary::queryUploadDuration(std::uint32_t word, int &milliseconds) {
    std::shared_ptr<OpenCamera> open = (word & SELECT_BY_DEVICE_ID) == 0 ? byHandle(word) : nullptr;
    std::uint32_t ms = 0;
    Outcome o = Outcome::Ok;
    if (!open) {
        auto sel = parseSelector(word);
        if (!sel) return Outcome::InvalidParameter;
        open = byQuery(sel->query);
        if (!open) {
            auto found = findCamera(settings_, sel->query);
            if (!found) return Outcome::NoCamera;
            std::optional<CameraFeatures> features;
            o = openCameraFeatures(settings_, *found->client, features);
            if (o == Outcome::Ok) o = readUploadDuration(*features, ms);
        }
    }
    if (open) open->withFeatures([&](CameraFeatures &features) { o = readUploadDuration(features, ms); });
    if (o != Outcome::Ok) return o;
    milliseconds = static_cast<int>(std::min<std::uint32_t>(ms, 0x7FFFFFFF));
    return Outcome::Ok;
}

Outcome CameraLibrary::readSensorInfo(std::uint32_t handle, SensorInfo &info) {
    return onHandle(handle, [&](OpenCamera &camera) {
        info = camera.sensorInfo();
        return Outcome::Ok;
    });
}

Outcome CameraLibrary::allocateBuffer(std::uint32_t handle, int width, int height, int bitsPerPixel,
                                      char *&memory, int &id) {
    return onHandle(handle, [&](OpenCamera &camera) {
        return camera.allocateBuffer(width, height, bitsPerPixel, memory, id);
    });
}

Outcome CameraLibrary::activateBuffer(std::uint32_t handle, char *memory, int id) {
    return onHandle(handle, [&](OpenCamera &camera) { return camera.activateBuffer(memory, id); });
}

Outcome CameraLibrary::releaseBuffer(std::uint32_t handle, char *memory, int id) {
    return onHandle(handle, [&](OpenCamera &camera) { return camera.releaseBuffer(memory, id); });
}

Outcome CameraLibrary::setColorMode(std::uint32_t handle, int mode) {
    return onHandle(handle, [&](OpenCamera &camera) { return camera.setColorMode(mode); });
}

Outcome CameraLibrary::startLive(std::uint32_t handle) {
    return onHandle(handle, [&](OpenCamera &camera) { return camera.startLive(settings_); });
}

Outcome CameraLibrary::stopLive(std::uint32_t handle) {
    return onHandle(handle, [&](OpenCamera &camera) { return camera.stopLive(); });
}

Outcome CameraLibrary::currentBuffer(std::uint32_t handle, char *&memory) {
    return onHandle(handle, [&](OpenCamera &camera) { return camera.currentBuffer(memory); });
}

Outcome CameraLibrary::frameInfo(std::uint32_t handle, FrameInfo &info) {
    return onHandle(handle, [&](OpenCamera &camera) {
        const FrameView frame = camera.copiedFrame();
        info = FrameInfo{};
        info.sequence = frame.sequence;
        info.newestSequence = camera.newestSequence();
        if (frame.sequence == 0) return Outcome::Ok;
        info.blockId = frame.blockId;
        info.timestamp = frame.timestamp;
        const auto timing = camera.timing();
        info.tickFrequency = timing.tickFrequency;
        info.frameRate = timing.frameRate;
        info.complete = frame.complete ? 1 : 0;
        info.missingPackets = frame.missingPackets;
        info.width = frame.width;
        info.height = frame.height;
        info.pixelFormat = frame.pixelFormat;
        return Outcome::Ok;
    });
}

Outcome CameraLibrary::streamStats(std::uint32_t handle, StreamStats &stats) {
    return onHandle(handle, [&](OpenCamera &camera) {
        stats = camera.streamStats();
        return Outcome::Ok;
    });
}

Outcome CameraLibrary::deviceInfo(std::uint32_t selector, DeviceInfo &out) {
    auto sel = parseSelector(selector);
    if (!sel || sel->allowUpload) return Outcome::InvalidParameter;
    auto found = findCamera(settings_, sel->query);
    if (!found) return Outcome::NoCamera;
    out = deviceInfoOf(*found, firmwareStatusOf(settings_, *found->client));
    return Outcome::Ok;
}

std::vector<DeviceInfo> CameraLibrary::listDevices() {
    std::vector<DeviceInfo> list;
    for (const auto &camera : discoverAll(settings_))
        list.push_back(deviceInfoOf(camera, firmwareStatusOf(settings_, *camera.client)));
    // Cameras that share a device ID come in address order, so a list is the same from call to call.
    std::sort(list.begin(), list.end(), [](const DeviceInfo &a, const DeviceInfo &b) {
        if (a.deviceId != b.deviceId) return a.deviceId < b.deviceId;
        if (const int ip = std::memcmp(a.currentIp, b.currentIp, 4); ip != 0) return ip < 0;
        return a.gvcpPort < b.gvcpPort;
    });
    return list;
}

Outcome CameraLibrary::setDeviceId(const net::MacAddress &mac, std::uint32_t deviceId) {
    const std::string camera = net::formatMac(mac);
    const auto refused = [&](Outcome outcome, const std::string &why) {
        logWarn(LogArea::Discovery, "device ID %u for camera %s refused: %s", deviceId, camera.c_str(),
                why.c_str());
        return outcome;
    };
    if (deviceId < 1 || deviceId > kMaxDeviceId)
        return refused(Outcome::InvalidParameter, "out of range 1.." + std::to_string(kMaxDeviceId));
    HostState state(stateDirectoryOf(settings_));
    std::vector<HostCamera> known;
    if (auto o = state.read(known); o != Outcome::Ok) return refused(o, "the host state cannot be used");
    bool answered = false;
    for (const auto &c : discoverAll(settings_)) {
        const bool same = c.info.mac == mac;
        if (same && c.identity.source == CameraIdentity::Source::Camera)
            return refused(Outcome::NotSupported, "it keeps its own device ID (" +
                                                      std::to_string(c.identity.deviceId) +
                                                      "): set it on the camera");
        if (same && c.identity.source == CameraIdentity::Source::None)
            return refused(Outcome::CameraError, "the library cannot tell whose device ID it keeps");
        answered = answered || same;
        if (!same && c.identity.deviceId == deviceId)
            return refused(Outcome::AlreadyExists, "camera " + formatIpv4(c.endpoint.ip) + " (" +
                                                       net::formatMac(c.info.mac) + ") answers with it");
    }
    const bool knownHere =
        std::any_of(known.begin(), known.end(), [&](const HostCamera &c) { return c.mac == mac; });
    if (!answered && !knownHere) return refused(Outcome::NoCamera, "no such camera answers or is known here");
    std::string refusal;
    const Outcome outcome = state.setDeviceId(mac, deviceId, refusal);
    if (!refusal.empty()) return refused(outcome, refusal);
    if (outcome == Outcome::Ok)
        logInfo(LogArea::Discovery, "camera %s has device ID %u", camera.c_str(), deviceId);
    return outcome;
}

Outcome CameraLibrary::onMulticastCamera(std::uint32_t selector,
                                         const std::function<Outcome(const MulticastCamera &)> &call) {
    auto sel = parseSelector(selector);
    if (!sel || sel->allowUpload) return Outcome::InvalidParameter;
    // A camera this program holds open is reached through the client that controls it.
    const auto open = byQuery(sel->query);
    if (auto controller = std::dynamic_pointer_cast<ControllerCamera>(open))
        return call(MulticastCamera{controller->client(), controller->identity(), controller->mac(), true});
    // A virtual device open here answers for the camera it receives from.
    if (open) {
        MulticastCamera camera{open->client(), {}, {}, false};
        if (auto r = identifyCamera(settings_, open->client(), camera.mac, camera.identity); !r)
            return outcomeOf(r);
        return call(camera);
    }
    auto found = findCamera(settings_, sel->query);
    if (!found) return Outcome::NoCamera;
    return call(MulticastCamera{*found->client, found->identity, found->info.mac, false});
}

Outcome CameraLibrary::multicastGet(std::uint32_t selector, std::uint32_t command, std::uint32_t &value) {
    if (command != MC_GET_MULTICAST_SUPPORT && command != MC_GET_MULTICAST_ENABLED &&
        command != MC_GET_MULTICAST_IP)
        return Outcome::NotSupported;
    return onMulticastCamera(selector, [&](const MulticastCamera &camera) {
        return getMulticast(settings_, camera, command, value);
    });
}

Outcome CameraLibrary::multicastSet(std::uint32_t selector, std::uint32_t command, std::uint32_t value) {
    if (command != MC_SET_MULTICAST_ENABLED && command != MC_SET_MULTICAST_IP) return Outcome::NotSupported;
    return onMulticastCamera(selector, [&](const MulticastCamera &camera) {
        return setMulticast(settings_, camera, command, value);
    });
}

Outcome CameraLibrary::featureQuery(std::uint32_t selector, std::uint32_t query, std::string_view request,
                                    std::string &answer) {
    auto sel = parseSelector(selector);
    if (!sel || sel->allowUpload) return Outcome::InvalidParameter;
    if (auto open = byQuery(sel->query)) return open->featureQuery(query, request, answer);
    if (sel->query.by == CameraQuery::By::CameraId) {
        VirtualDeviceConfig device{};
        if (registry_.findVirtualDevice(static_cast<std::int32_t>(sel->query.number), device) == Outcome::Ok)
            return Outcome::NotSupported;
    }
    auto found = findCamera(settings_, sel->query);
    if (!found) return Outcome::NoCamera;
    GvcpResult failure;
    auto features = CameraFeatures::open(*found->client, settings_.cacheDir, &failure);
    if (!features) {
        answer = errorAnswer(features.error().message);
        return failure ? Outcome::CameraError : outcomeOf(failure);
    }
    ControlPrivilege control(*found->client);  // freed when the query is done
    const Outcome o = answerFeatureQuery(
        features->nodeMap(), query, request, [&] { return outcomeOf(control.take()); }, answer);
    // A camera that stopped answering on the way says so, rather than an answer of port errors.
    if (o == Outcome::Ok && features->portFailure().kind == GvcpResult::Kind::Timeout)
        return Outcome::Timeout;
    return o;
}

}  // namespace orvyn::camera
