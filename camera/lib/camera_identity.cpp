// Device and camera IDs of discovered cameras: their own features, or the host state by MAC address.
#include "lib/camera_identity.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>

#include "lib/camera_description.h"
#include "lib/gvcp_register_port.h"
#include "lib/log.h"
#include "protocol/registers.h"
#include "sys/thread_safety.h"

namespace orvyn::camera {

namespace {

// The node maps of the descriptions this process has seen, by the text's hash and length; null for a
// description without our device ID feature (or one that does not load). Each is used under the lock.
class DescriptionMemo {
public:
    using Key = std::pair<std::size_t, std::size_t>;

    template <typename Use>
    auto with(const std::string &xml, Use &&use) {
        sys::MutexLock lock(mutex_);
        const Key key{std::hash<std::string>{}(xml), xml.size()};
        auto it = maps_.find(key);
        if (it == maps_.end()) {
            if (maps_.size() >= kMaxKept) maps_.clear();
            auto map = genicam::NodeMap::load(xml);
            std::unique_ptr<genicam::NodeMap> kept;
            if (map && map->has(kDeviceIdFeature)) kept = std::make_unique<genicam::NodeMap>(std::move(*map));
            it = maps_.emplace(key, std::move(kept)).first;
        }
        return use(it->second.get());
    }

private:
    static constexpr std::size_t kMaxKept = 32;
    sys::Mutex mutex_;
    std::map<Key, std::unique_ptr<genicam::NodeMap>> maps_ ORVYN_GUARDED_BY(mutex_);
};

DescriptionMemo &descriptionMemo() {
    static DescriptionMemo memo;
    return memo;
}

// The camera's own IDs through `map` on `port`; nullopt (logged) when they cannot be read.
std::optional<CameraIdentity> ownIdentity(genicam::NodeMap &map, GvcpRegisterPort &port,
                                          const std::string &where) {
    map.setPort(&port);
    map.invalidate();
    CameraIdentity id;
    id.source = CameraIdentity::Source::Camera;
    auto device = map.integer(kDeviceIdFeature);
    std::optional<CameraIdentity> result;
    if (!device || *device < 0 || *device > kMaxDeviceId) {
        logWarn(LogArea::Discovery, "discovery: %s: %s", where.c_str(),
                device ? ("its device ID " + std::to_string(*device) + " is out of range").c_str()
                       : device.error().message.c_str());
    } else {
        id.deviceId = static_cast<std::uint32_t>(*device);
        if (map.has(kCameraIdFeature)) {
            if (auto camera = map.integer(kCameraIdFeature);
                camera && *camera >= 0 && *camera <= kMaxDeviceId)
                id.cameraId = static_cast<std::uint32_t>(*camera);
        }
        result = id;
    }
    map.setPort(nullptr);
    return result;
}

}  // namespace

CameraIdentifier::CameraIdentifier(const Settings &settings)
    : settings_(settings), state_(stateDirectoryOf(settings)) {}

CameraIdentity CameraIdentifier::identify(GvcpClient &client, const protocol::DiscoveryInfo &info) {
    const std::string where = formatIpv4(info.currentIp) + " (" + net::formatMac(info.mac) + ")";
    if (!known_) {
        known_.emplace();
        stateBroken_ = state_.read(*known_) != Outcome::Ok;
    }
    for (const auto &c : *known_)
        if (c.mac == info.mac) return {CameraIdentity::Source::HostState, c.deviceId, c.cameraId};

    GvcpRegisterPort port(client);
    auto description = readCameraDescription(port, settings_.cacheDir);
    if (!description && description.error().reason == genicam::Error::Reason::Port) {
        // Maybe for a moment only: such a camera is not taken for one of others.
        logWarn(LogArea::Discovery, "discovery: %s: %s", where.c_str(), description.error().message.c_str());
        return {};
    }
    if (description) {
        std::optional<std::optional<CameraIdentity>> own = descriptionMemo().with(
            description->xml, [&](genicam::NodeMap *map) -> std::optional<std::optional<CameraIdentity>> {
                if (!map) return std::nullopt;
                return ownIdentity(*map, port, where);
            });
        if (own) {
            if (!*own) return {};
            oursSeen_.deviceIds.insert((*own)->deviceId);
            if ((*own)->cameraId != 0) oursSeen_.cameraIds.insert((*own)->cameraId);
            return **own;
        }
    } else {
        logInfo(LogArea::Discovery, "discovery: %s: %s; its numbers are kept on this host", where.c_str(),
                description.error().message.c_str());
    }
    if (stateBroken_) return {};  // the state said why
    HostCamera record;
    if (state_.assign(info.mac, oursSeen_, record) != Outcome::Ok) return {};
    known_->push_back(record);
    return {CameraIdentity::Source::HostState, record.deviceId, record.cameraId};
}

GvcpResult identifyCamera(const Settings &settings, GvcpClient &client, net::MacAddress &mac,
                          CameraIdentity &identity) {
    const std::array<std::uint32_t, 2> addresses{protocol::reg::MAC_HIGH, protocol::reg::MAC_LOW};
    std::array<std::uint32_t, 2> v{};
    if (auto r = client.readRegisters(addresses, v); !r) return r;
    mac = {static_cast<std::uint8_t>(v[0] >> 8),  static_cast<std::uint8_t>(v[0]),
           static_cast<std::uint8_t>(v[1] >> 24), static_cast<std::uint8_t>(v[1] >> 16),
           static_cast<std::uint8_t>(v[1] >> 8),  static_cast<std::uint8_t>(v[1])};
    protocol::DiscoveryInfo info;
    info.mac = mac;
    info.currentIp = client.camera().ip;
    identity = CameraIdentifier(settings).identify(client, info);
    return {};
}

}  // namespace orvyn::camera
