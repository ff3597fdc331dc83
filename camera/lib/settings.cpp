// Library settings from ORVYN_* environment variables; a bad value keeps the default (logged).
#include "lib/settings.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "lib/log.h"

namespace orvyn::camera {

namespace {

// The whole text must be a plain decimal number: "200ms" stops before its end, and "+5", "-1" and
// " 5" do not parse at all. `out` is set only on success.
bool parseNumber(const char *text, unsigned long lo, unsigned long hi, unsigned long &out) {
    const char *end = text + std::strlen(text);
    unsigned long v = 0;
    auto [next, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || next != end || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A whole-number setting: its variable, the values it takes, where a good value goes, and what the
// library does instead of a bad one (said from the setting's default, so it is written once).
struct NumberSetting {
    const char *variable;
    unsigned long lo, hi;
    const char *range;  // how the warning names lo..hi; nullptr: "LO..HI"
    // Gets only values already checked against lo..hi, which is why the casts to 16 bits in the
    // table lose nothing: the ports end at 65535.
    void (*apply)(Settings &, unsigned long);
    // Called when the value was refused and so never applied; the settings it reads still hold the
    // default that it reports.
    std::string (*instead)(const Settings &);
};

// A new whole-number setting needs only a row here. The bounds must fit the field that `apply`
// writes. A packet size may be set below 576, the smallest the search tries, because a given size
// is not probed.
const NumberSetting kNumberSettings[] = {
    {"ORVYN_GVCP_PORT", 1, 65535, "a port",
     [](Settings &s, unsigned long v) { s.gvcpPort = std::uint16_t(v); },
     [](const Settings &s) { return "using " + std::to_string(s.gvcpPort); }},
    {"ORVYN_STREAM_PORT", 1, 65535, "a port",
     [](Settings &s, unsigned long v) { s.streamPort = std::uint16_t(v); },
     [](const Settings &s) { return "using " + std::to_string(s.streamPort); }},
    {"ORVYN_TIMEOUT_MS", 10, 60000, nullptr,
     [](Settings &s, unsigned long v) { s.timeout = std::chrono::milliseconds(v); },
     [](const Settings &s) { return "using " + std::to_string(s.timeout.count()); }},
    {"ORVYN_STREAM_WAIT_MS", 10, 60000, nullptr,
     [](Settings &s, unsigned long v) { s.streamWait = std::chrono::milliseconds(v); },
     [](const Settings &s) { return "using " + std::to_string(s.streamWait.count()); }},
    {"ORVYN_PACKET_SIZE", 220, 65535, nullptr,
     [](Settings &s, unsigned long v) { s.packetSize = static_cast<std::uint32_t>(v); },
     [](const Settings &) { return std::string("finding the size instead"); }},
};

}  // namespace

Settings Settings::fromEnvironment() {
    Settings s;
    // Comes first so that the messages about the settings below already follow ORVYN_LOG.
    configureLogging(std::getenv("ORVYN_LOG"));
    // Here and below, a variable set to the empty string counts as unset.
    if (const char *v = std::getenv("ORVYN_INTERFACE"); v && *v) {
        std::string problem;
        if (auto selection = parseInterfaceSelection(v, problem))
            s.interfaces = std::move(*selection);
        else
            logNotice("ORVYN_INTERFACE=%s: %s; using 127.0.0.1", v, problem.c_str());
    }
    if (const char *v = std::getenv("ORVYN_STATE_DIR"); v && *v) s.stateDir = v;
    if (const char *v = std::getenv("XDG_RUNTIME_DIR"); v && *v) s.runtimeDir = v;
    // An empty XDG_CACHE_HOME falls through to HOME; with neither, cacheDir stays empty.
    if (const char *v = std::getenv("XDG_CACHE_HOME"); v && *v)
        s.cacheDir = std::string(v) + "/orvyn";
    else if (const char *home = std::getenv("HOME"); home && *home)
        s.cacheDir = std::string(home) + "/.cache/orvyn";
    if (const char *v = std::getenv("ORVYN_RECEIVE"); v && *v) {
        // The match is exact and in lower case: "Ring" is warned about and Auto stays.
        if (auto path = parseReceivePath(v))
            s.receivePath = *path;
        else
            logWarn(LogArea::Settings, "ORVYN_RECEIVE=%s is not auto, ring or socket; using auto", v);
    }
    // Each variable is judged on its own, so one bad value does not keep the others from taking
    // effect.
    for (const NumberSetting &n : kNumberSettings) {
        const char *v = std::getenv(n.variable);
        if (!v || !*v) continue;
        unsigned long value = 0;
        if (parseNumber(v, n.lo, n.hi, value)) {
            n.apply(s, value);
            continue;
        }
        // ORVYN_TIMEOUT_MS=5 is thus reported as "is not 10..60000; using 200".
        const std::string range = n.range ? n.range : std::to_string(n.lo) + ".." + std::to_string(n.hi);
        logWarn(LogArea::Settings, "%s=%s is not %s; %s", n.variable, v, range.c_str(), n.instead(s).c_str());
    }
    // Logged last, so it shows the values in force after defaults have replaced the refused ones.
    logInfo(LogArea::Settings,
            "settings: interfaces %s, GVCP port %u, timeout %lld ms x %d tries, packet size %s",
            s.interfaces.text().c_str(), s.gvcpPort, static_cast<long long>(s.timeout.count()), s.tries,
            s.packetSize ? std::to_string(*s.packetSize).c_str() : "found per camera");
    return s;
}

// Lists the host's interfaces anew on each call, so an interface that came up or changed its
// address since the settings were read is seen. No match is reported and returned as an empty
// list, which callers must expect.
std::vector<net::InterfaceAddress> Settings::localInterfaces() const {
    auto selected = selectInterfaces(interfaces, net::listInterfaces());
    if (selected.empty())
        logNotice(
            "ORVYN_INTERFACE=%s names no IPv4 interface of this host that is up; no camera can be found",
            interfaces.text().c_str());
    return selected;
}

}  // namespace orvyn::camera
