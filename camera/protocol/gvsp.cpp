// GVSP packet codecs; every field goes through the bounds-checked byte reader/writer.
#include "protocol/gvsp.h"

#include <optional>

#include "protocol/byte_io.h"

namespace orvyn::protocol {

namespace {

// Translates GVSP datagrams to and from structs and plans how an image is cut into packets.
// Encoders first check that the ids fit, then write a header in one of two id modes and add what
// their format carries. Decoding runs the other way: the top bit of the format byte selects the id
// mode, and the format then decides which fields are read. No state is kept between calls, and
// decoded payload data is a view into the caller's buffer, which must outlive the packet.
constexpr std::uint8_t EXTENDED_ID_BIT = 0x80;

std::size_t headerSize(bool extendedIds) {
    return extendedIds ? GVSP_EXTENDED_HEADER_SIZE : GVSP_HEADER_SIZE;
}

// Standard mode narrows the ids when writing, so block 65536 would go out as 0 without this check.
// The extended fields are as wide as the struct members.
bool idsFit(const GvspHeader &h) {
    return h.extendedIds ||
           (h.blockId <= GVSP_MAX_STANDARD_BLOCK_ID && h.packetId <= GVSP_MAX_STANDARD_PACKET_ID);
}

// The format comes from the parameter and `h.format` is ignored. Flags reach the wire in extended
// mode only.
void writeHeader(ByteWriter &w, const GvspHeader &h, GvspFormat format) {
    w.u16(h.status);
    if (h.extendedIds) {
        w.u16(h.flags);
        w.u8(EXTENDED_ID_BIT | static_cast<std::uint8_t>(format));
        // These three bytes hold the packet id in standard mode; here they are zero and the full
        // ids follow, which makes 20 bytes instead of 8.
        w.u24(0);
        w.u64(h.blockId);
        w.u32(h.packetId);
    } else {
        w.u16(static_cast<std::uint16_t>(h.blockId));
        w.u8(static_cast<std::uint8_t>(format));
        w.u24(h.packetId);
    }
}

}  // namespace

const char *describe(GvspError error) {
    switch (error) {
        case GvspError::TooShort:
            return "too short";
        case GvspError::UnsupportedFormat:
            return "unsupported packet format";
        case GvspError::UnsupportedPayloadType:
            return "unsupported payload type";
        case GvspError::BadLength:
            return "bad length";
    }
    return "unknown";
}

namespace {

// The header of either id mode; nothing when it reads.
std::optional<GvspError> readHeader(ByteReader &r, GvspHeader &h) {
    h.status = r.u16();
    // Flags or block id, depending on the mode. The mode is known only once the format byte is
    // read, so the value is held until then.
    const std::uint16_t second = r.u16();
    const std::uint8_t formatByte = r.u8();
    if (!r.ok()) return GvspError::TooShort;
    h.extendedIds = (formatByte & EXTENDED_ID_BIT) != 0;
    if (h.extendedIds) {
        h.flags = second;
        r.skip(3);
        h.blockId = r.u64();
        h.packetId = r.u32();
    } else {
        h.blockId = second;
        h.packetId = r.u24();
    }
    if (!r.ok()) return GvspError::TooShort;

    // Bits 4 to 6 are ignored: 0x93 reads as an extended payload packet just as 0x83 does.
    const std::uint8_t format = formatByte & 0x0F;
    if (format != static_cast<std::uint8_t>(GvspFormat::Leader) &&
        format != static_cast<std::uint8_t>(GvspFormat::Trailer) &&
        format != static_cast<std::uint8_t>(GvspFormat::Payload))
        return GvspError::UnsupportedFormat;
    h.format = static_cast<GvspFormat>(format);
    return std::nullopt;
}

}  // namespace

std::optional<GvspPacket> decodeGvspPayloadPieces(std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> rest) {
    ByteReader r(head);
    GvspPacket p;
    // A value from readHeader means failure. Leftover bytes mean that `head` held more than the
    // header, so `rest` would not be the whole data.
    if (readHeader(r, p.header) || r.remaining() != 0) return std::nullopt;
    if (p.header.isError() || p.header.format != GvspFormat::Payload || rest.empty()) return std::nullopt;
    p.data = rest;
    return p;
}

Decoded<GvspPacket, GvspError> decodeGvsp(std::span<const std::uint8_t> datagram) {
    ByteReader r(datagram);
    GvspPacket p;
    if (const auto e = readHeader(r, p.header)) return *e;

    // An error status answers a resend that cannot be served: it carries nothing after the header.
    if (p.header.isError()) return p;

    const std::size_t dataSize = r.remaining();
    switch (p.header.format) {
        case GvspFormat::Leader: {
            // The payload type lies in the first four bytes, so only those are required at first.
            // Checking the exact size after the type lets a leader of another type report
            // UnsupportedPayloadType instead of BadLength.
            if (dataSize < 4) return GvspError::TooShort;
            p.leader.fieldInfo = r.u8();
            r.skip(1);
            if (r.u16() != GVSP_PAYLOAD_TYPE_IMAGE) return GvspError::UnsupportedPayloadType;
            if (dataSize != GVSP_IMAGE_LEADER_SIZE) return GvspError::BadLength;
            p.leader.timestamp = r.u64();
            p.leader.pixelFormat = r.u32();
            p.leader.width = r.u32();
            p.leader.height = r.u32();
            p.leader.offsetX = r.u32();
            p.leader.offsetY = r.u32();
            p.leader.paddingX = r.u16();
            p.leader.paddingY = r.u16();
            break;
        }
        case GvspFormat::Trailer: {
            if (dataSize < 4) return GvspError::TooShort;
            r.skip(2);
            if (r.u16() != GVSP_PAYLOAD_TYPE_IMAGE) return GvspError::UnsupportedPayloadType;
            if (dataSize != GVSP_IMAGE_TRAILER_SIZE) return GvspError::BadLength;
            p.trailer.sizeY = r.u32();
            break;
        }
        case GvspFormat::Payload:
            if (dataSize == 0) return GvspError::BadLength;
            p.data = r.bytes(dataSize);
            break;
    }
    if (!r.ok()) return GvspError::TooShort;
    return p;
}

std::size_t encodeGvspLeader(const GvspHeader &header, const GvspImageLeader &leader,
                             std::span<std::uint8_t> out) {
    if (!idsFit(header)) return 0;
    ByteWriter w(out);
    writeHeader(w, header, GvspFormat::Leader);
    w.u8(leader.fieldInfo);
    w.u8(0);
    w.u16(GVSP_PAYLOAD_TYPE_IMAGE);
    w.u64(leader.timestamp);
    w.u32(leader.pixelFormat);
    w.u32(leader.width);
    w.u32(leader.height);
    w.u32(leader.offsetX);
    w.u32(leader.offsetY);
    w.u16(leader.paddingX);
    w.u16(leader.paddingY);
    return w.result();
}

std::size_t encodeGvspTrailer(const GvspHeader &header, const GvspImageTrailer &trailer,
                              std::span<std::uint8_t> out) {
    if (!idsFit(header)) return 0;
    ByteWriter w(out);
    writeHeader(w, header, GvspFormat::Trailer);
    w.u16(0);
    w.u16(GVSP_PAYLOAD_TYPE_IMAGE);
    w.u32(trailer.sizeY);
    return w.result();
}

std::size_t encodeGvspPayload(const GvspHeader &header, std::span<const std::uint8_t> data,
                              std::span<std::uint8_t> out) {
    if (!idsFit(header) || data.empty()) return 0;
    // Room for header and data is checked together, so a short `out` is refused before anything is
    // written.
    if (out.size() < headerSize(header.extendedIds) + data.size()) return 0;
    ByteWriter w(out);
    writeHeader(w, header, GvspFormat::Payload);
    w.bytes(data);
    return w.result();
}

std::size_t encodeGvspPayloadHeader(const GvspHeader &header, std::size_t dataSize,
                                    std::span<std::uint8_t> out) {
    // `dataSize` is not written to the header; a receiver derives it from the datagram length. It
    // is tested here because decodeGvsp refuses a payload packet without data.
    if (!idsFit(header) || dataSize == 0) return 0;
    ByteWriter w(out);
    writeHeader(w, header, GvspFormat::Payload);
    return w.result();
}

std::size_t encodeGvspError(const GvspHeader &header, std::span<std::uint8_t> out) {
    // Unlike the other encoders this one keeps the caller's format. It must be one of the three
    // known ones, since decodeGvsp checks the format before it looks at the status.
    if (!idsFit(header) || !header.isError()) return 0;
    ByteWriter w(out);
    writeHeader(w, header, header.format);
    return w.result();
}

// With 100 bytes in packets of 40, k = 3 starts at 80 and ends at 100, so its size is 20; k = 0
// and k = 4 give an empty range.
GvspLayout::Range GvspLayout::range(std::uint32_t k) const {
    if (k == 0 || k > packetCount) return {};
    const std::size_t offset = static_cast<std::size_t>(k - 1) * bytesPerPacket;
    const std::size_t end = offset + bytesPerPacket < payloadSize ? offset + bytesPerPacket : payloadSize;
    return {offset, end - offset};
}

std::optional<GvspLayout> makeGvspLayout(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat,
                                         std::uint32_t packetSize, bool extendedIds) {
    const std::uint64_t bits = static_cast<std::uint64_t>(width) * height * pixelFormatBits(pixelFormat);
    // Zero bits also result from a pixel format code whose bits 23..16 are zero.
    if (bits == 0 || bits % 8 != 0) return std::nullopt;
    const std::size_t overhead = IP_UDP_HEADER_SIZE + headerSize(extendedIds);
    // The size has to fit the 16-bit field of SCPS0 and leave at least one data byte, which also
    // keeps the divisor below from being zero.
    if (packetSize > 0xFFFF || packetSize <= overhead) return std::nullopt;

    GvspLayout layout;
    layout.payloadSize = static_cast<std::size_t>(bits / 8);
    layout.bytesPerPacket = packetSize - overhead;
    // Rounds up so that a partial last packet counts. 640 x 480 RGB8 is 921600 bytes; packet size
    // 1500 with standard ids leaves 1464 per packet, so there are 630 packets and the last carries
    // 744 bytes.
    const std::uint64_t count = (layout.payloadSize + layout.bytesPerPacket - 1) / layout.bytesPerPacket;
    // The trailer takes the id after the last payload packet, so that one must fit as well.
    const std::uint64_t maxId = extendedIds ? 0xFFFFFFFFull : GVSP_MAX_STANDARD_PACKET_ID;
    if (count + 1 > maxId) return std::nullopt;
    layout.packetCount = static_cast<std::uint32_t>(count);
    return layout;
}

}  // namespace orvyn::protocol
