// Firmware image building and checking.
#include "protocol/gvcp_firmware.h"

#include "protocol/byte_io.h"

namespace orvyn::protocol {

// Builds firmware images and verifies them. Builder and checker handle the same header fields in
// the same order, and both take the checksum over the body alone, so a changed version field is
// not detected by it.
std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::vector<std::uint8_t> buildFirmwareImage(std::uint32_t version, std::size_t bodySize) {
    std::vector<std::uint8_t> body(bodySize);
    std::uint32_t x = 0x2545F491u ^ version;
    for (auto &b : body) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    std::size_t total = FIRMWARE_HEADER_SIZE + bodySize;
    // Rounds up to a multiple of 4: a 5-byte body makes 21 bytes, so the image has 24 and the last
    // 3 stay zero.
    std::vector<std::uint8_t> image((total + 3) / 4 * 4, 0);
    ByteWriter w(image);
    w.u32(FIRMWARE_MAGIC);
    w.u32(version);
    w.u32(static_cast<std::uint32_t>(bodySize));
    w.u32(crc32(body));
    w.bytes(body);
    return image;
}

std::optional<std::uint32_t> checkFirmwareImage(std::span<const std::uint8_t> memory) {
    ByteReader r(memory);
    if (r.u32() != FIRMWARE_MAGIC) return std::nullopt;
    std::uint32_t version = r.u32();
    std::uint32_t length = r.u32();
    std::uint32_t crc = r.u32();
    // Bytes after the body are accepted, so the span may be longer than the image.
    if (!r.ok() || length > r.remaining()) return std::nullopt;
    if (crc32(r.bytes(length)) != crc) return std::nullopt;
    return version;
}

}  // namespace orvyn::protocol
