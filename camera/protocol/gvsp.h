// GVSP stream packets (image leader, payload, trailer, error status): pure encoders and decoders on
// byte spans, plus the split of one image into payload packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "protocol/decoded.h"
#include "protocol/pixel_format.h"

namespace orvyn::protocol {

inline constexpr std::size_t GVSP_HEADER_SIZE = 8;            // standard IDs
inline constexpr std::size_t GVSP_EXTENDED_HEADER_SIZE = 20;  // extended IDs
inline constexpr std::size_t GVSP_IMAGE_LEADER_SIZE = 36;     // leader data after the header
inline constexpr std::size_t GVSP_IMAGE_TRAILER_SIZE = 8;     // trailer data after the header
inline constexpr std::size_t IP_UDP_HEADER_SIZE = 28;         // IPv4 without options + UDP, counted in SCPS

inline constexpr std::uint64_t GVSP_MAX_STANDARD_BLOCK_ID = 0xFFFF;     // 16 bits, 0 is never a block
inline constexpr std::uint32_t GVSP_MAX_STANDARD_PACKET_ID = 0xFFFFFF;  // 24 bits

inline constexpr std::uint16_t GVSP_STATUS_SUCCESS = 0x0000;
inline constexpr std::uint16_t GVSP_STATUS_RESENT = 0x0100;  // resent packet, standard IDs
inline constexpr std::uint16_t GVSP_STATUS_ERROR_BIT = 0x8000;
inline constexpr std::uint16_t GVSP_STATUS_PACKET_UNAVAILABLE = 0x800C;
inline constexpr std::uint16_t GVSP_FLAG_RESENT = 0x0001;  // resent packet, extended IDs

inline constexpr std::uint16_t GVSP_PAYLOAD_TYPE_IMAGE = 0x0001;

enum class GvspFormat : std::uint8_t { Leader = 1, Trailer = 2, Payload = 3 };

// Why a datagram was refused.
enum class GvspError {
    TooShort,                // shorter than its header, or a field runs past the end
    UnsupportedFormat,       // packet format other than leader, trailer or generic payload
    UnsupportedPayloadType,  // leader or trailer of something other than an image without chunks
    BadLength,               // leader, trailer or payload data of the wrong size
};

const char *describe(GvspError error);

// The IDs and status of one packet. `blockId` and `packetId` hold the 16/24-bit values when
// `extendedIds` is false.
struct GvspHeader {
    std::uint16_t status = GVSP_STATUS_SUCCESS;
    std::uint16_t flags = 0;  // extended IDs only
    bool extendedIds = false;
    GvspFormat format = GvspFormat::Payload;
    std::uint64_t blockId = 0;
    std::uint32_t packetId = 0;

    bool isError() const { return (status & GVSP_STATUS_ERROR_BIT) != 0; }
    bool isResent() const {
        return status == GVSP_STATUS_RESENT || (extendedIds && (flags & GVSP_FLAG_RESENT) != 0);
    }
};

struct GvspImageLeader {
    std::uint8_t fieldInfo = 0;
    std::uint64_t timestamp = 0;
    std::uint32_t pixelFormat = PIXEL_FORMAT_RGB8;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t offsetX = 0;
    std::uint32_t offsetY = 0;
    std::uint16_t paddingX = 0;
    std::uint16_t paddingY = 0;

    bool operator==(const GvspImageLeader &) const = default;
};

struct GvspImageTrailer {
    std::uint32_t sizeY = 0;  // lines actually sent
    bool operator==(const GvspImageTrailer &) const = default;
};

// One decoded datagram. For a payload packet `data` points into the decoded span; an error-status
// packet carries no data and no leader or trailer fields.
struct GvspPacket {
    GvspHeader header;
    GvspImageLeader leader;    // format Leader only
    GvspImageTrailer trailer;  // format Trailer only
    std::span<const std::uint8_t> data;
};

// Reads one GVSP datagram (UDP payload). Never reads past `datagram`.
Decoded<GvspPacket, GvspError> decodeGvsp(std::span<const std::uint8_t> datagram);

// A payload packet received in two pieces: `head` exactly its GVSP header, `rest` the data after it
// (a receiver that has the kernel write the data straight into its place in an image). The packet
// decodeGvsp reads from head followed by rest; nothing for any other datagram (leader, trailer, error
// status, no data, or a head that is not exactly a header), which the caller reads whole with decodeGvsp.
std::optional<GvspPacket> decodeGvspPayloadPieces(std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> rest);

// Encoders write one datagram into `out` and return its length, 0 if `out` is too small or an ID
// does not fit its field (standard IDs: block id 16 bits, packet id 24 bits). `header.format` is set
// by each encoder; `header.status`/`flags` are written as given (see markResent).
std::size_t encodeGvspLeader(const GvspHeader &header, const GvspImageLeader &leader,
                             std::span<std::uint8_t> out);
std::size_t encodeGvspTrailer(const GvspHeader &header, const GvspImageTrailer &trailer,
                              std::span<std::uint8_t> out);
std::size_t encodeGvspPayload(const GvspHeader &header, std::span<const std::uint8_t> data,
                              std::span<std::uint8_t> out);
// Only the header of a payload packet whose `dataSize` bytes follow it in the same datagram, so a
// sender can gather header and image bytes without copying the image (sendmsg with two iovecs).
std::size_t encodeGvspPayloadHeader(const GvspHeader &header, std::size_t dataSize,
                                    std::span<std::uint8_t> out);
// A header-only packet whose status tells the receiver the requested packet cannot be sent.
std::size_t encodeGvspError(const GvspHeader &header, std::span<std::uint8_t> out);

// Marks a header as a resent packet the way its ID mode does (status 0x0100, or flag 0x0001).
inline void markResent(GvspHeader &header) {
    if (header.extendedIds)
        header.flags |= GVSP_FLAG_RESENT;
    else
        header.status = GVSP_STATUS_RESENT;
}

// The bytes of one image cut into payload packets of one size: packet k (1..packetCount) carries
// [(k-1) * bytesPerPacket, min(k * bytesPerPacket, payloadSize)); only the last one is shorter.
// The leader is packet 0 and the trailer packetCount + 1.
struct GvspLayout {
    std::size_t payloadSize = 0;
    std::size_t bytesPerPacket = 0;
    std::uint32_t packetCount = 0;

    struct Range {
        std::size_t offset = 0;
        std::size_t size = 0;
    };
    // The range of payload packet k; size 0 when k is not a payload packet id.
    Range range(std::uint32_t k) const;
    std::uint32_t trailerPacketId() const { return packetCount + 1; }
};

// Layout for width x height pixels of `pixelFormat` (PFNC; bits per pixel in bits 23..16) with the
// SCPS packet size `packetSize` (IP + UDP + GVSP headers included). Nothing when a dimension is 0, the
// pixel bits do not fill whole bytes, the packet size leaves no room for data, or the packet ids would
// not fit their field.
std::optional<GvspLayout> makeGvspLayout(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat,
                                         std::uint32_t packetSize, bool extendedIds = false);

}  // namespace orvyn::protocol
