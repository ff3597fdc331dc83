// Multicast settings: our cameras' features, or the host state and the camera's stream channel.
#include "lib/camera_multicast.h"

#include <array>

#include "lib/camera_features.h"
#include "lib/control_privilege.h"
#include "lib/host_state.h"
#include "lib/log.h"
#include "net/ipv4.h"
#include "orvyn_api.h"
#include "protocol/registers.h"

namespace orvyn::camera {

namespace reg = protocol::reg;

namespace {

// Reads and changes a camera's multicast support, mode and group by one of two routes, picked from
// the source of the camera's identity. getMulticast and setMulticast turn the command into a
// feature name, refuse commands of the wrong direction, then branch. The feature route opens the
// camera's description anew for each call and works through its node map. The host route reads the
// camera's stream channel first and falls back to the host state's record, while its writes go to
// the host state alone.
constexpr const char *kSupportFeature = "OrvynMulticastSupport";
constexpr const char *kEnabledFeature = "OrvynMulticastEnabled";
constexpr const char *kAddressFeature = "OrvynMulticastAddress";
constexpr std::uint32_t kSupportedOnHost = MULTICAST_SUPPORT_SEND | MULTICAST_SUPPORT_CONFIG;

// A get and its matching set share one name, so a name alone does not tell the direction; callers
// check that themselves. nullptr marks a command that is not one of these five.
const char *featureOf(std::uint32_t command) {
    switch (command) {
        case MC_GET_MULTICAST_SUPPORT:
            return kSupportFeature;
        case MC_GET_MULTICAST_ENABLED:
        case MC_SET_MULTICAST_ENABLED:
            return kEnabledFeature;
        case MC_GET_MULTICAST_IP:
        case MC_SET_MULTICAST_IP:
            return kAddressFeature;
        default:
            return nullptr;
    }
}

// Our camera's description, through the camera's client; the failure answered when it cannot be read.
Outcome ownFeatures(const Settings &settings, const MulticastCamera &camera,
                    std::optional<CameraFeatures> &out) {
    GvcpResult failure;
    auto features = CameraFeatures::open(camera.client, settings.cacheDir, &failure);
    if (!features) {
        logWarn(LogArea::Control, "%s: %s", formatIpv4(camera.client.camera().ip).c_str(),
                features.error().message.c_str());
        // A `failure` that still reads as success means no exchange with the camera failed, so the
        // description itself could not be used: CameraError. Otherwise the failed exchange decides
        // the outcome.
        return failure ? Outcome::CameraError : outcomeOf(failure);
    }
    out.emplace(std::move(*features));
    return Outcome::Ok;
}

Outcome getOwn(const Settings &settings, const MulticastCamera &camera, const char *feature,
               std::uint32_t &value) {
    std::optional<CameraFeatures> features;
    if (auto o = ownFeatures(settings, camera, features); o != Outcome::Ok) return o;
    auto v = features->nodeMap().integer(feature);
    if (!v) return features->outcomeOf(v.error());
    value = static_cast<std::uint32_t>(*v);
    return Outcome::Ok;
}

Outcome setOwn(const Settings &settings, const MulticastCamera &camera, const char *feature,
               std::uint32_t value) {
    std::optional<CameraFeatures> features;
    if (auto o = ownFeatures(settings, camera, features); o != Outcome::Ok) return o;
    genicam::NodeMap &map = features->nodeMap();
    auto held = map.integer(feature);
    if (!held) return features->outcomeOf(held.error());
    // Compared before control is asked for, so setting the value already held works even while
    // another program controls the camera.
    if (static_cast<std::uint32_t>(*held) == value) return Outcome::Ok;
    // Declared outside the block below so that it outlives setInteger; inside it, control would be
    // given back before the write.
    std::optional<ControlPrivilege> control;  // freed when the write is done
    // When this program already has control, a second privilege must not be made: its destructor
    // clears CCP and would drop the control the open camera relies on.
    if (!camera.controlled) {
        control.emplace(camera.client);
        if (auto r = control->take(); !r) return outcomeOf(r);
    }
    auto written = map.setInteger(feature, value);
    if (written) return Outcome::Ok;
    logWarn(LogArea::Control, "%s: %s = %u: %s", formatIpv4(camera.client.camera().ip).c_str(), feature,
            value, written.error().message.c_str());
    return features->outcomeOf(written.error());
}

// The group the camera streams to now (SCP0 open, SCDA0 a group), whoever pointed it there.
Outcome streamingGroup(GvcpClient &client, std::optional<std::uint32_t> &group) {
    const std::array<std::uint32_t, 2> addresses{reg::SCP0, reg::SCDA0};
    std::array<std::uint32_t, 2> v{};
    if (auto r = client.readRegisters(addresses, v); !r) return outcomeOf(r);
    group.reset();
    if ((v[0] & 0xFFFF) != 0 && net::isMulticast(v[1])) group = v[1];
    return Outcome::Ok;
}

// The host state's record of the camera; one discovery made it, but a camera it lacks reads as new.
Outcome hostRecord(const Settings &settings, const net::MacAddress &mac, HostCamera &record) {
    const Outcome o = HostState(stateDirectoryOf(settings)).find(mac, record);
    if (o == Outcome::NotFound) {
        // Clears whatever the caller's record held, so a camera without an entry reads as the
        // defaults.
        record = HostCamera{};
        return Outcome::Ok;
    }
    return o;
}

Outcome getOnHost(const Settings &settings, const MulticastCamera &camera, std::uint32_t command,
                  std::uint32_t &value) {
    // Answered without asking the camera, so it works even when the camera is silent.
    if (command == MC_GET_MULTICAST_SUPPORT) {
        value = kSupportedOnHost;
        return Outcome::Ok;
    }
    std::optional<std::uint32_t> streaming;
    if (auto o = streamingGroup(camera.client, streaming); o != Outcome::Ok) return o;
    HostCamera record;
    // The record is read only when no group is being streamed to, so an unreadable host state does
    // not fail a get during a multicast stream.
    if (!streaming) {
        if (auto o = hostRecord(settings, camera.mac, record); o != Outcome::Ok) return o;
    }
    if (command == MC_GET_MULTICAST_ENABLED)
        value = streaming ? 1 : (record.multicastEnabled ? 1 : 0);
    else
        value = streaming ? *streaming : record.multicastGroup;
    return Outcome::Ok;
}

}  // namespace

Outcome getMulticast(const Settings &settings, const MulticastCamera &camera, std::uint32_t command,
                     std::uint32_t &value) {
    const char *feature = featureOf(command);
    // The set commands have feature names too and would pass the first test, hence the explicit
    // refusal.
    if (!feature || command == MC_SET_MULTICAST_ENABLED || command == MC_SET_MULTICAST_IP)
        return Outcome::NotSupported;
    switch (camera.identity.source) {
        case CameraIdentity::Source::Camera:
            return getOwn(settings, camera, feature, value);
        case CameraIdentity::Source::HostState:
            return getOnHost(settings, camera, command, value);
        case CameraIdentity::Source::None:
            break;
    }
    return Outcome::CameraError;
}

Outcome setMulticast(const Settings &settings, const MulticastCamera &camera, std::uint32_t command,
                     std::uint32_t value) {
    const char *feature = featureOf(command);
    if (!feature || (command != MC_SET_MULTICAST_ENABLED && command != MC_SET_MULTICAST_IP))
        return Outcome::NotSupported;
    switch (camera.identity.source) {
        case CameraIdentity::Source::Camera:
            return setOwn(settings, camera, feature, value);
        case CameraIdentity::Source::HostState: {
            HostState state(stateDirectoryOf(settings));
            // Any non-zero value turns the mode on. A running stream keeps its destination, since
            // the record is read when a stream starts; until it stops, getOnHost goes on giving
            // the group in use.
            return command == MC_SET_MULTICAST_ENABLED ? state.setMulticastEnabled(camera.mac, value != 0)
                                                       : state.setMulticastGroup(camera.mac, value);
        }
        case CameraIdentity::Source::None:
            break;
    }
    return Outcome::CameraError;
}

Outcome hostMulticastGroup(const Settings &settings, const net::MacAddress &mac,
                           std::optional<std::uint32_t> &group) {
    HostCamera record;
    if (auto o = hostRecord(settings, mac, record); o != Outcome::Ok) return o;
    group.reset();
    // With the mode off, the recorded group is ignored. On a failure above, `group` is left as the
    // caller passed it.
    if (record.multicastEnabled) group = record.multicastGroup;
    return Outcome::Ok;
}

}  // namespace orvyn::camera
