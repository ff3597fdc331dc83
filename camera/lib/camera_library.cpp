// Opening, closing and querying cameras; the handle table.
#include "lib/camera_library.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "lib/log.h"
#include "lib/packet_size_probe.h"
#include "lib/passive_registry.h"
#include "lib/virtual_device.h"
#include "protocol/gvcp_firmware.h"
#include "protocol/registers.h"

namespace orvyn::camera {

namespace reg = protocol::reg;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kNumberMask = 0x7FFF;
constexpr std::uint32_t kMaxHandle = 0x7FFF;
constexpr std::size_t kFirmwareBodyBytes = 16 * 1024;
constexpr std::uint16_t kSensorIdRgbArea = 0x0001;

void copyString(char *field, std::size_t size, const std::string &text) {
    std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Frees control that this call took, when the call ends.
class ControlSession {
public:
    explicit ControlSession(GvcpClient &client) : client_(client) {}
    GvcpResult take() {
        auto r = client_.writeRegister(reg::CCP, reg::CCP_CONTROL);
        held_ = static_cast<bool>(r);
        return r;
    }
    void keep() { held_ = false; }
    ~ControlSession() {
        if (held_) client_.writeRegister(reg::CCP, 0, {1, client_.defaultAttempts().timeout});
    }

private:
    GvcpClient &client_;
    bool held_ = false;
};

}  // namespace

std::optional<Selector> parseSelector(std::uint32_t word) {
    if ((word & ~(kNumberMask | SELECT_BY_DEVICE_ID | OPEN_ALLOW_FIRMWARE_UPLOAD)) != 0) return std::nullopt;
    Selector s;
    s.allowUpload = (word & OPEN_ALLOW_FIRMWARE_UPLOAD) != 0;
    s.query.by = (word & SELECT_BY_DEVICE_ID) != 0 ? CameraQuery::By::DeviceId : CameraQuery::By::CameraId;
    s.query.number = word & kNumberMask;
    if (s.query.by == CameraQuery::By::CameraId && s.query.number == 0) return std::nullopt;
    return s;
}

CameraLibrary::CameraLibrary(Settings settings) : settings_(std::move(settings)) {}

CameraLibrary::~CameraLibrary() {
    std::map<std::uint32_t, std::shared_ptr<OpenCamera>> cameras;
    {
        std::lock_guard lock(mutex_);
        cameras.swap(cameras_);
    }
}

std::shared_ptr<OpenCamera> CameraLibrary::find(std::uint32_t handle) {
    std::lock_guard lock(mutex_);
    auto it = cameras_.find(handle);
    return it == cameras_.end() ? nullptr : it->second;
}

std::size_t CameraLibrary::openCount() {
    std::lock_guard lock(mutex_);
    return cameras_.size();
}

std::shared_ptr<OpenCamera> CameraLibrary::findOpen(const CameraQuery &query) {
    std::lock_guard lock(mutex_);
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
    std::lock_guard openLock(openMutex_);
    if (findOpen(sel->query)) return Outcome::Busy;
    if (sel->query.by == CameraQuery::By::CameraId && !sel->allowUpload) {
        std::shared_ptr<OpenCamera> virtualDevice;
        if (auto o = openVirtual(sel->query.number, virtualDevice)) {
            if (*o != Outcome::Ok) return *o;
            return insert(std::move(virtualDevice), word);
        }
    }
    auto found = findCamera(settings_, sel->query);
    if (!found) return Outcome::NoCamera;
    {
        std::lock_guard lock(mutex_);
        for (auto &[h, cam] : cameras_)
            if (!cam->passive() && cam->endpoint() == found->endpoint) return Outcome::Busy;
    }
    const bool outdated = found->probe.firmwareState == reg::FIRMWARE_STATE_UPLOAD_NEEDED;
    // The caller's word stays as it was, so it still names the camera for the retry.
    if (outdated && !sel->allowUpload) return Outcome::FirmwareUploadNeeded;

    GvcpClient &client = *found->client;
    ControlSession control(client);
    if (auto r = control.take(); !r) return outcomeOf(r);
    if (outdated) {
        if (auto o = uploadFirmware(*found); o != Outcome::Ok) return o;
        if (auto r = control.take(); !r) return outcomeOf(r);  // the reboot dropped control
    }

    const std::array<std::uint32_t, 4> addresses{reg::HEARTBEAT_TIMEOUT, reg::SENSOR_WIDTH,
                                                 reg::SENSOR_HEIGHT, reg::PIXEL_FORMAT};
    std::array<std::uint32_t, 4> v{};
    if (auto r = client.readRegisters(addresses, v); !r) return outcomeOf(r);
    if (auto o = settlePacketSize(client, found->local, settings_); o != Outcome::Ok) return o;
    SensorInfo sensor{};
    sensor.sensorId = kSensorIdRgbArea;
    copyString(sensor.sensorName, sizeof sensor.sensorName, "Orvyn RGB area sensor");
    sensor.maxWidth = v[1];
    sensor.maxHeight = v[2];
    sensor.pixelFormat = v[3];
    // Beat at a third of the camera's timeout, as GigE Vision applications usually do.
    auto period = std::clamp(std::chrono::milliseconds(v[0] / 3), std::chrono::milliseconds(50),
                             std::chrono::milliseconds(1000));

    auto camera = std::make_shared<OpenCamera>(std::move(*found), sensor, period);
    control.keep();
    return insert(std::move(camera), word);
}

Outcome CameraLibrary::insert(std::shared_ptr<OpenCamera> camera, std::uint32_t &word) {
    std::lock_guard lock(mutex_);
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

std::optional<Outcome> CameraLibrary::openVirtual(std::uint32_t cameraId,
                                                  std::shared_ptr<OpenCamera> &camera) {
    PassiveRegistry registry(
        defaultStateDirectory(settings_.stateDir.c_str(), settings_.runtimeDir.c_str(), ::getuid()));
    VirtualDeviceConfig device{};
    if (registry.findVirtualDevice(static_cast<std::int32_t>(cameraId), device) != RegistryStatus::Ok)
        return std::nullopt;  // no such virtual device: the number may name a real camera
    int mode = 0;
    if (registry.getPassiveMode(mode) != RegistryStatus::Ok || mode == 0) return Outcome::PassiveModeOff;
    return openVirtualDevice(settings_, device, camera);
}

Outcome CameraLibrary::uploadFirmware(DiscoveredCamera &camera) {
    GvcpClient &client = *camera.client;
    const auto image = protocol::buildFirmwareImage(protocol::FIRMWARE_VERSION_CURRENT, kFirmwareBodyBytes);
    logInfo(LogArea::Control, "uploading firmware (%zu bytes) to %s", image.size(),
            formatIpv4(camera.endpoint.ip).c_str());
    if (auto r = client.writeMemory(reg::FIRMWARE_REGION, image); !r) return outcomeOf(r);
    const auto applied = Clock::now();
    auto r = client.writeRegister(reg::FIRMWARE_APPLY, reg::FIRMWARE_APPLY_KEY, {1, settings_.timeout});
    if (!r && r.kind == GvcpResult::Kind::Refused) return Outcome::FirmwareUploadFailed;
    // No ack may only mean the camera went into its reboot right after applying: wait for it as well.

    const auto margin = std::max(std::chrono::milliseconds(2000), settings_.timeout * 5);
    const auto deadline = applied + std::chrono::milliseconds(camera.probe.uploadMs) + margin;
    const Attempts poll{1, std::min(settings_.timeout, std::chrono::milliseconds(100))};
    while (Clock::now() < deadline) {
        const std::array<std::uint32_t, 2> addresses{reg::FIRMWARE_STATE, reg::FIRMWARE_VERSION};
        std::array<std::uint32_t, 2> v{};
        auto started = Clock::now();
        if (client.readRegisters(addresses, v, poll)) {
            if (v[0] != reg::FIRMWARE_STATE_CURRENT) {
                logWarn(LogArea::Control, "camera came back with firmware 0x%08X, still outdated", v[1]);
                return Outcome::FirmwareUploadFailed;
            }
            camera.probe.firmwareState = v[0];
            camera.probe.firmwareVersion = v[1];
            logInfo(LogArea::Control, "camera is back with firmware 0x%08X", v[1]);
            return Outcome::Ok;
        }
        // A refusal or a fast error comes back at once; pace the polling anyway.
        auto spent = Clock::now() - started;
        if (spent < poll.timeout) std::this_thread::sleep_for(poll.timeout - spent);
    }
    return Outcome::FirmwareUploadFailed;
}

Outcome CameraLibrary::close(std::uint32_t handle) {
    std::shared_ptr<OpenCamera> camera;
    {
        std::lock_guard lock(mutex_);
        auto it = cameras_.find(handle);
        if (it == cameras_.end()) return Outcome::InvalidHandle;
        camera = std::move(it->second);
        cameras_.erase(it);
    }
    if (camera->streamed() && logEnabled(LogArea::Stream, LogLevel::Info)) {
        const StreamStats s = camera->streamStats();
        logInfo(LogArea::Stream,
                "stream stats handle=%u frames_complete=%llu frames_incomplete=%llu frames_dropped=%llu "
                "frames_delivered=%llu packets_received=%llu packets_lost=%llu packets_resent=%llu "
                "packets_bad=%llu",
                handle, static_cast<unsigned long long>(s.framesComplete),
                static_cast<unsigned long long>(s.framesIncomplete),
                static_cast<unsigned long long>(s.framesDropped),
                static_cast<unsigned long long>(s.framesDelivered),
                static_cast<unsigned long long>(s.packetsReceived),
                static_cast<unsigned long long>(s.packetsLost),
                static_cast<unsigned long long>(s.packetsResent),
                static_cast<unsigned long long>(s.packetsBad));
    }
    camera.reset();  // stops the stream and the heartbeat and frees control, outside the table's lock
    return Outcome::Ok;
}

Outcome CameraLibrary::queryUploadDuration(std::uint32_t word, int &milliseconds) {
    std::shared_ptr<OpenCamera> open = (word & SELECT_BY_DEVICE_ID) == 0 ? find(word) : nullptr;
    if (!open) {
        auto sel = parseSelector(word);
        if (!sel) return Outcome::InvalidParameter;
        open = findOpen(sel->query);
        if (!open) {
            auto found = findCamera(settings_, sel->query);
            if (!found) return Outcome::NoCamera;
            milliseconds = static_cast<int>(std::min<std::uint32_t>(found->probe.uploadMs, 0x7FFFFFFF));
            return Outcome::Ok;
        }
    }
    std::uint32_t ms = 0;
    if (auto r = open->client().readRegister(reg::FIRMWARE_UPLOAD_MS, ms); !r) return outcomeOf(r);
    milliseconds = static_cast<int>(std::min<std::uint32_t>(ms, 0x7FFFFFFF));
    return Outcome::Ok;
}

Outcome CameraLibrary::readSensorInfo(std::uint32_t handle, SensorInfo &info) {
    auto camera = find(handle);
    if (!camera) return Outcome::InvalidHandle;
    info = camera->sensorInfo();
    return Outcome::Ok;
}

Outcome CameraLibrary::allocateBuffer(std::uint32_t handle, int width, int height, int bitsPerPixel,
                                      char *&memory, int &id) {
    auto camera = find(handle);
    if (!camera) return Outcome::InvalidHandle;
    std::lock_guard lock(camera->lock());
    return camera->memory().allocate(width, height, bitsPerPixel, memory, id);
}

Outcome CameraLibrary::activateBuffer(std::uint32_t handle, char *memory, int id) {
    auto camera = find(handle);
    if (!camera) return Outcome::InvalidHandle;
    std::lock_guard lock(camera->lock());
    return camera->memory().activate(memory, id);
}

Outcome CameraLibrary::releaseBuffer(std::uint32_t handle, char *memory, int id) {
    auto camera = find(handle);
    if (!camera) return Outcome::InvalidHandle;
    std::lock_guard lock(camera->lock());
    return camera->memory().release(memory, id);
}

Outcome CameraLibrary::setColorMode(std::uint32_t handle, int mode) {
    auto camera = find(handle);
    if (!camera) return Outcome::InvalidHandle;
    if (mode != COLOR_MODE_RGB24) return Outcome::NotSupported;
    std::lock_guard lock(camera->lock());
    camera->colorMode = mode;
    return Outcome::Ok;
}

Outcome CameraLibrary::startLive(std::uint32_t handle) {
    auto camera = find(handle);
    if (!camera) return Outcome::InvalidHandle;
    return camera->startLive();
}

Outcome CameraLibrary::stopLive(std::uint32_t handle) {
    auto camera = find(handle);
    if (!camera) return Outcome::InvalidHandle;
    return camera->stopLive();
}

Outcome CameraLibrary::currentBuffer(std::uint32_t handle, char *&memory) {
    auto camera = find(handle);
    if (!camera) return Outcome::InvalidHandle;
    return camera->currentBuffer(memory);
}

Outcome CameraLibrary::streamStats(std::uint32_t handle, StreamStats &stats) {
    auto camera = find(handle);
    if (!camera) return Outcome::InvalidHandle;
    stats = camera->streamStats();
    return Outcome::Ok;
}

Outcome CameraLibrary::deviceInfo(std::uint32_t selector, DeviceInfo &out) {
    auto sel = parseSelector(selector);
    if (!sel || sel->allowUpload) return Outcome::InvalidParameter;
    auto found = findCamera(settings_, sel->query);
    if (!found) return Outcome::NoCamera;
    const auto &i = found->info;
    const auto &p = found->probe;
    DeviceInfo d{};
    d.deviceId = p.deviceId;
    d.cameraId = p.cameraId;
    net::ipv4ToBytes(i.currentIp, d.currentIp);
    std::copy(i.mac.begin(), i.mac.end(), d.mac);
    d.firmwareVersion = p.firmwareVersion;
    d.flags = (p.firmwareState == reg::FIRMWARE_STATE_UPLOAD_NEEDED ? DEVICE_FLAG_FIRMWARE_OUTDATED : 0) |
              ((p.ccp & (reg::CCP_CONTROL | reg::CCP_EXCLUSIVE)) != 0 ? DEVICE_FLAG_CONTROLLED : 0);
    d.gvcpPort = found->endpoint.port;
    net::ipv4ToBytes(i.subnetMask, d.subnetMask);
    const bool persistent = (i.ipConfigCurrent & reg::IP_CONFIG_PERSISTENT) != 0;
    net::ipv4ToBytes(persistent ? p.persistentIp : 0, d.persistentIp);
    net::ipv4ToBytes(persistent ? p.persistentSubnet : 0, d.persistentSubnet);
    copyString(d.serialNumber, sizeof d.serialNumber, i.serialNumber);
    copyString(d.modelName, sizeof d.modelName, i.modelName);
    copyString(d.manufacturerName, sizeof d.manufacturerName, i.manufacturerName);
    copyString(d.deviceVersion, sizeof d.deviceVersion, i.deviceVersion);
    copyString(d.userName, sizeof d.userName, i.userName);
    out = d;
    return Outcome::Ok;
}

namespace {
std::optional<std::uint32_t> multicastRegister(std::uint32_t command) {
    switch (command) {
        case MC_GET_MULTICAST_IP:
        case MC_SET_MULTICAST_IP:
            return reg::MULTICAST_IP;
        case MC_GET_MULTICAST_ENABLED:
        case MC_SET_MULTICAST_ENABLED:
            return reg::MULTICAST_ENABLED;
        case MC_GET_MULTICAST_SUPPORT:
            return reg::MULTICAST_SUPPORT;
        default:
            return std::nullopt;
    }
}
}  // namespace

Outcome CameraLibrary::multicastGet(std::uint32_t selector, std::uint32_t command, std::uint32_t &value) {
    auto address = multicastRegister(command);
    if (!address || command == MC_SET_MULTICAST_IP || command == MC_SET_MULTICAST_ENABLED)
        return Outcome::NotSupported;
    auto sel = parseSelector(selector);
    if (!sel || sel->allowUpload) return Outcome::InvalidParameter;
    if (auto open = findOpen(sel->query)) return outcomeOf(open->client().readRegister(*address, value));
    auto found = findCamera(settings_, sel->query);
    if (!found) return Outcome::NoCamera;
    return outcomeOf(found->client->readRegister(*address, value));
}

Outcome CameraLibrary::multicastSet(std::uint32_t selector, std::uint32_t command, std::uint32_t value) {
    auto address = multicastRegister(command);
    if (!address || (command != MC_SET_MULTICAST_IP && command != MC_SET_MULTICAST_ENABLED))
        return Outcome::NotSupported;
    auto sel = parseSelector(selector);
    if (!sel || sel->allowUpload) return Outcome::InvalidParameter;
    // A camera this program holds open is written through the client that controls it.
    if (auto open = findOpen(sel->query)) return outcomeOf(open->client().writeRegister(*address, value));
    auto found = findCamera(settings_, sel->query);
    if (!found) return Outcome::NoCamera;
    ControlSession control(*found->client);
    if (auto r = control.take(); !r) return outcomeOf(r);
    return outcomeOf(found->client->writeRegister(*address, value));
}

}  // namespace orvyn::camera
