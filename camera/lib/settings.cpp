// Library settings from ORVYN_* environment variables; a bad value keeps the default (logged).
#include "lib/settings.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "lib/log.h"

namespace orvyn::camera {

bool parseIpv4(const std::string &text, std::uint32_t &address) {
    std::uint32_t value = 0;
    const char *p = text.data();
    const char *end = p + text.size();
    for (int i = 0; i < 4; ++i) {
        unsigned octet = 0;
        auto [next, ec] = std::from_chars(p, end, octet);
        if (ec != std::errc() || next == p || next - p > 3 || octet > 255) return false;
        value = value << 8 | octet;
        p = next;
        if (i < 3) {
            if (p == end || *p != '.') return false;
            ++p;
        }
    }
    if (p != end) return false;
    address = value;
    return true;
}

std::string formatIpv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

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
    setLogging(s.log);
    if (const char *v = std::getenv("ORVYN_INTERFACE"); v && *v) {
        std::string problem;
        if (auto selection = parseInterfaceSelection(v, problem))
            s.interfaces = std::move(*selection);
        else
            logLine("ORVYN_INTERFACE=%s: %s; using 127.0.0.1", v, problem.c_str());
    }
    if (const char *v = std::getenv("ORVYN_GVCP_PORT"); v && *v) {
        unsigned long port = 0;
        if (parseNumber(v, 1, 65535, port))
            s.gvcpPort = static_cast<std::uint16_t>(port);
        else
            logLine("ORVYN_GVCP_PORT=%s is not a port; using 3956", v);
    }
    if (const char *v = std::getenv("ORVYN_STATE_DIR"); v && *v) s.stateDir = v;
    if (const char *v = std::getenv("XDG_RUNTIME_DIR"); v && *v) s.runtimeDir = v;
    if (const char *v = std::getenv("ORVYN_TIMEOUT_MS"); v && *v) {
        unsigned long ms = 0;
        if (parseNumber(v, 10, 60000, ms))
            s.timeout = std::chrono::milliseconds(ms);
        else
            logLine("ORVYN_TIMEOUT_MS=%s is not 10..60000; using 200", v);
    }
    if (const char *v = std::getenv("ORVYN_STREAM_WAIT_MS"); v && *v) {
        unsigned long ms = 0;
        if (parseNumber(v, 10, 60000, ms))
            s.streamWait = std::chrono::milliseconds(ms);
        else
            logLine("ORVYN_STREAM_WAIT_MS=%s is not 10..60000; using 2000", v);
    }
    if (const char *v = std::getenv("ORVYN_PACKET_SIZE"); v && *v) {
        unsigned long size = 0;
        if (parseNumber(v, 220, 65535, size))
            s.packetSize = static_cast<std::uint32_t>(size);
        else
            logLine("ORVYN_PACKET_SIZE=%s is not 220..65535; finding the size instead", v);
    }
    logLine("settings: interfaces %s, GVCP port %u, timeout %lld ms x %d tries, packet size %s",
            s.interfaces.text().c_str(), s.gvcpPort, static_cast<long long>(s.timeout.count()), s.tries,
            s.packetSize ? std::to_string(*s.packetSize).c_str() : "found per camera");
    return s;
}

std::vector<net::InterfaceAddress> Settings::localInterfaces() const {
    auto selected = selectInterfaces(interfaces, net::listInterfaces());
    if (selected.empty())
        logLine("ORVYN_INTERFACE=%s names no IPv4 interface of this host", interfaces.text().c_str());
    return selected;
}

}  // namespace orvyn::camera
