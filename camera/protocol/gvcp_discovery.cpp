// DISCOVERY_ACK payload layout (bootstrap registers 0x0000-0x00F7).
#include "protocol/gvcp_discovery.h"

#include <algorithm>

#include "protocol/byte_io.h"

namespace orvyn::protocol {

namespace {

// Fills exactly `field` bytes whatever the text length, so the fields behind it keep their
// offsets. The cut counts bytes, not characters, and can split a multi-byte UTF-8 character.
void putString(ByteWriter &w, const std::string &s, std::size_t field) {
    std::size_t n = std::min(s.size(), field);
    w.bytes(std::span(reinterpret_cast<const std::uint8_t *>(s.data()), n));
    w.zeros(field - n);
}

// Consumes the whole field but keeps only the text before the first NUL. Without a NUL, find
// returns the end and all bytes are kept.
std::string takeString(ByteReader &r, std::size_t field) {
    auto bytes = r.bytes(field);
    auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    return std::string(bytes.begin(), end);
}

}  // namespace

// The write order fixes the offsets: the MAC starts at 10, the current IP at 36, the subnet mask
// at 52, the gateway at 68 and the strings at 72. The zero runs hold these positions, and the
// total is 248 bytes.
void encodeDiscoveryInfo(const DiscoveryInfo &info, std::span<std::uint8_t, DISCOVERY_PAYLOAD_SIZE> out) {
    ByteWriter w(out);
    w.u16(info.versionMajor);
    w.u16(info.versionMinor);
    w.u32(info.deviceMode);
    w.zeros(2);
    w.bytes(info.mac);
    w.u32(info.ipConfigOptions);
    w.u32(info.ipConfigCurrent);
    w.zeros(12);
    w.u32(info.currentIp);
    w.zeros(12);
    w.u32(info.subnetMask);
    w.zeros(12);
    w.u32(info.gateway);
    putString(w, info.manufacturerName, 32);
    putString(w, info.modelName, 32);
    putString(w, info.deviceVersion, 32);
    putString(w, info.manufacturerInfo, 48);
    putString(w, info.serialNumber, 16);
    putString(w, info.userName, 16);
}

Decoded<DiscoveryInfo, GvcpError> decodeDiscoveryInfo(std::span<const std::uint8_t> payload) {
    if (payload.size() < DISCOVERY_PAYLOAD_SIZE) return GvcpError::TooShort;
    // A longer payload is accepted and its extra bytes are ignored. The skips match the zero runs
    // of encodeDiscoveryInfo and have to stay in step with them.
    ByteReader r(payload.first(DISCOVERY_PAYLOAD_SIZE));
    DiscoveryInfo info;
    info.versionMajor = r.u16();
    info.versionMinor = r.u16();
    info.deviceMode = r.u32();
    r.skip(2);
    auto mac = r.bytes(6);
    std::copy(mac.begin(), mac.end(), info.mac.begin());
    info.ipConfigOptions = r.u32();
    info.ipConfigCurrent = r.u32();
    r.skip(12);
    info.currentIp = r.u32();
    r.skip(12);
    info.subnetMask = r.u32();
    r.skip(12);
    info.gateway = r.u32();
    info.manufacturerName = takeString(r, 32);
    info.modelName = takeString(r, 32);
    info.deviceVersion = takeString(r, 32);
    info.manufacturerInfo = takeString(r, 48);
    info.serialNumber = takeString(r, 16);
    info.userName = takeString(r, 16);
    if (!r.ok()) return GvcpError::TooShort;
    return info;
}

}  // namespace orvyn::protocol
