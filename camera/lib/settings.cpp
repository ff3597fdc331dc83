// Library settings from ORVYN_* environment variables; a bad value keeps the default (logged).
#include "lib/settings.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "lib/log.h"

namespace orvyn::camera {

namespace {

bool parseNumber(const char *text, unsigned long lo, unsigned long hi, unsigned long &out) {
    const char *end = text + std::strlen(text);
    unsigned long v = 0;
    auto [next, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || next != end || v < lo || v > hi) return false;
    out = v;
    return true;
}

}  // namespace

Settings Settings::fromEnvironment() {
    Settings s;
    const char *log = std::getenv("ORVYN_LOG");
    s.log = log != nullptr && *log != '\0' && std::strcmp(log, "0") != 0;
    configureLogging(log);
    if (const char *v = std::getenv("ORVYN_INTERFACE"); v && *v) {
        if (auto ip = parseIpv4(v))
            s.interfaceIp = *ip;
        else
            logWarn(LogArea::Settings, "ORVYN_INTERFACE=%s is not an IPv4 address; using 127.0.0.1", v);
    }
    if (const char *v = std::getenv("ORVYN_GVCP_PORT"); v && *v) {
        unsigned long port = 0;
        if (parseNumber(v, 1, 65535, port))
            s.gvcpPort = static_cast<std::uint16_t>(port);
        else
            logWarn(LogArea::Settings, "ORVYN_GVCP_PORT=%s is not a port; using 3956", v);
    }
    if (const char *v = std::getenv("ORVYN_STREAM_PORT"); v && *v) {
        unsigned long port = 0;
        if (parseNumber(v, 1, 65535, port))
            s.streamPort = static_cast<std::uint16_t>(port);
        else
            logWarn(LogArea::Settings, "ORVYN_STREAM_PORT=%s is not a port; using %u", v, s.streamPort);
    }
    if (const char *v = std::getenv("ORVYN_STATE_DIR"); v && *v) s.stateDir = v;
    if (const char *v = std::getenv("XDG_RUNTIME_DIR"); v && *v) s.runtimeDir = v;
    if (const char *v = std::getenv("ORVYN_TIMEOUT_MS"); v && *v) {
        unsigned long ms = 0;
        if (parseNumber(v, 10, 60000, ms))
            s.timeout = std::chrono::milliseconds(ms);
        else
            logWarn(LogArea::Settings, "ORVYN_TIMEOUT_MS=%s is not 10..60000; using 200", v);
    }
    if (const char *v = std::getenv("ORVYN_STREAM_WAIT_MS"); v && *v) {
        unsigned long ms = 0;
        if (parseNumber(v, 10, 60000, ms))
            s.streamWait = std::chrono::milliseconds(ms);
        else
            logWarn(LogArea::Settings, "ORVYN_STREAM_WAIT_MS=%s is not 10..60000; using 2000", v);
    }
    logInfo(LogArea::Settings, "settings: interface %s, GVCP port %u, timeout %lld ms x %d tries",
            formatIpv4(s.interfaceIp).c_str(), s.gvcpPort, static_cast<long long>(s.timeout.count()),
            s.tries);
    return s;
}

}  // namespace orvyn::camera
