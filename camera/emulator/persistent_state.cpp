// Loading and atomic saving of the camera's persistent settings.
#include "emulator/persistent_state.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "emulator/camera_options.h"
#include "protocol/gvcp_firmware.h"
#include "sys/files.h"

namespace orvyn::emulator {

namespace {

using nlohmann::json;

std::optional<std::uint32_t> addressField(const json &j, const char *key, std::string &problem) {
    if (!j.contains(key)) return std::nullopt;
    const auto &v = j[key];
    if (v.is_null()) return 0u;
    if (v.is_string()) {
        if (auto a = parseIpv4(v.get<std::string>())) return a;
    }
    problem += std::string(problem.empty() ? "" : "; ") + "bad " + key;
    return std::nullopt;
}

std::optional<std::uint32_t> numberField(const json &j, const char *key, std::uint32_t lo, std::uint32_t hi,
                                         std::string &problem) {
    if (!j.contains(key)) return std::nullopt;
    const auto &v = j[key];
    if (v.is_number_unsigned() && v.get<std::uint64_t>() >= lo && v.get<std::uint64_t>() <= hi)
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    problem += std::string(problem.empty() ? "" : "; ") + "bad " + key;
    return std::nullopt;
}

}  // namespace

LoadResult loadSettings(const std::string &path) {
    LoadResult result;
    // What this camera writes is well under a kilobyte. A far larger file is damaged and is not read
    // whole: parsing megabytes of nested garbage takes seconds and gigabytes.
    constexpr std::size_t kMaxStateBytes = 1u << 20;
    const auto file = sys::readRegularFile(path, kMaxStateBytes, sys::Links::Follow);
    if (!file && file.error().number == EFBIG) {
        result.problem = "larger than 1 MiB, not a state file";
        return result;
    }
    if (!file) {
        result.problem = "cannot read it (" + file.error().text + ")";
        return result;
    }
    json j = json::parse(*file, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        result.problem = "not a JSON object";
        return result;
    }
    auto &s = result.settings;
    auto &problem = result.problem;
    s.persistentIp = addressField(j, "persistentIp", problem);
    s.persistentSubnet = addressField(j, "persistentSubnet", problem);
    s.persistentGateway = addressField(j, "persistentGateway", problem);
    s.cameraId = numberField(j, "cameraId", 1, 254, problem);
    s.firmwareVersion = numberField(j, "firmwareVersion", 0, 0xFFFFFFFFu, problem);
    if (auto mc = addressField(j, "multicastIp", problem)) {
        if (isMulticastGroup(*mc))
            s.multicastIp = mc;
        else
            problem += std::string(problem.empty() ? "" : "; ") + "multicastIp is not a multicast address";
    }
    if (j.contains("multicastEnabled")) {
        if (j["multicastEnabled"].is_boolean())
            s.multicastEnabled = j["multicastEnabled"].get<bool>();
        else
            problem += std::string(problem.empty() ? "" : "; ") + "bad multicastEnabled";
    }
    if (j.contains("userName")) {
        if (j["userName"].is_string() && j["userName"].get<std::string>().size() <= 16)
            s.userName = j["userName"].get<std::string>();
        else
            problem += std::string(problem.empty() ? "" : "; ") + "bad userName";
    }
    return result;
}

sys::Status saveSettings(const std::string &path, const PersistentSettings &s) {
    auto ipOrNull = [](std::uint32_t a) { return a == 0 ? json(nullptr) : json(formatIpv4(a)); };
    json j = {
        {"persistentIp", ipOrNull(s.persistentIp)},
        {"persistentSubnet", formatIpv4(s.persistentSubnet)},
        {"persistentGateway", formatIpv4(s.persistentGateway)},
        {"cameraId", s.cameraId},
        {"multicastEnabled", s.multicastEnabled},
        {"multicastIp", formatIpv4(s.multicastIp)},
        {"firmwareVersion", s.firmwareVersion},
        {"userName", s.userName},
    };
    // The user name is whatever bytes a program wrote into the register; bytes that are not UTF-8
    // cannot go into JSON and are left out, so saving never fails and the file always loads.
    std::string text = j.dump(2, ' ', false, json::error_handler_t::ignore) + "\n";
    if (auto replaced = sys::replaceFileAtomically(path, text, 0644); !replaced) return replaced.error();
    return sys::Done{};
}

// Defaults, then what the state file holds, then what the command line gave explicitly. The firmware
// version is the exception: an upload must outlive a restart, so the file's version beats
// --firmware-outdated.
PersistentSettings mergeSettings(const CameraOptions &o, const LoadedSettings &file) {
    PersistentSettings s;
    s.persistentIp = o.persistentIpGiven ? o.persistentIp : file.persistentIp.value_or(o.persistentIp);
    // Without a saved subnet the camera takes its interface's own mask (255.255.255.0 on a /24).
    s.persistentSubnet = file.persistentSubnet.value_or(o.network.netmask);
    s.persistentGateway = file.persistentGateway.value_or(s.persistentGateway);
    s.cameraId = o.cameraIdGiven ? o.cameraId : file.cameraId.value_or(o.cameraId);
    s.multicastEnabled = o.multicastGiven ? o.multicast : file.multicastEnabled.value_or(o.multicast);
    s.multicastIp = o.multicastIpGiven ? o.multicastIp : file.multicastIp.value_or(o.multicastIp);
    s.firmwareVersion =
        file.firmwareVersion.value_or(o.firmwareOutdated ? orvyn::protocol::FIRMWARE_VERSION_OUTDATED
                                                         : orvyn::protocol::FIRMWARE_VERSION_CURRENT);
    s.userName = file.userName.value_or("");
    return s;
}

}  // namespace orvyn::emulator
