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
        std::string problem;
        if (auto selection = parseInterfaceSelection(v, problem))
            s.interfaces = std::move(*selection);
        else
            logNotice("ORVYN_INTERFACE=%s: %s; using 127.0.0.1", v, problem.c_str());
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
    if (const char *v = std::getenv("XDG_CACHE_HOME"); v && *v)
        s.cacheDir = std::string(v) + "/orvyn";
    else if (const char *home = std::getenv("HOME"); home && *home)
        s.cacheDir = std::string(home) + "/.cache/orvyn";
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
    if (const char *v = std::getenv("ORVYN_PACKET_SIZE"); v && *v) {
        unsigned long size = 0;
        if (parseNumber(v, 220, 65535, size))
            s.packetSize = static_cast<std::uint32_t>(size);
        else
            logWarn(LogArea::Settings, "ORVYN_PACKET_SIZE=%s is not 220..65535; finding the size instead", v);
    }
    logInfo(LogArea::Settings,
            "settings: interfaces %s, GVCP port %u, timeout %lld ms x %d tries, packet size %s",
            s.interfaces.text().c_str(), s.gvcpPort, static_cast<long long>(s.timeout.count()), s.tries,
            s.packetSize ? std::to_string(*s.packetSize).c_str() : "found per camera");
    return s;
}

std::vector<net::InterfaceAddress> Settings::localInterfaces() const {
    auto selected = selectInterfaces(interfaces, net::listInterfaces());
    if (selected.empty())
        logNotice(
            "ORVYN_INTERFACE=%s names no IPv4 interface of this host that is up; no camera can be found",
            interfaces.text().c_str());
    return selected;
}

}  // namespace orvyn::camera
