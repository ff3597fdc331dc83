// GVSP packet and PACKETRESEND codecs; every field goes through the bounds-checked byte reader/writer.
#include "protocol/gvsp.h"

#include "protocol/byte_io.h"
#include "protocol/gvcp.h"

namespace orvyn::protocol {

namespace {

constexpr std::uint8_t kExtendedIdBit = 0x80;
constexpr std::uint16_t kPacketResendCmd = static_cast<std::uint16_t>(GvcpCode::PacketResendCmd);
constexpr std::uint64_t kMaxStandardBlockId = 0xFFFF;
constexpr std::uint32_t kMaxStandardPacketId = 0xFFFFFF;

std::size_t headerSize(bool extendedIds) {
    return extendedIds ? kGvspExtendedHeaderSize : kGvspHeaderSize;
}

bool idsFit(const GvspHeader &h) {
    return h.extendedIds || (h.blockId <= kMaxStandardBlockId && h.packetId <= kMaxStandardPacketId);
}

void writeHeader(ByteWriter &w, const GvspHeader &h, GvspFormat format) {
    w.u16(h.status);
    if (h.extendedIds) {
        w.u16(h.flags);
        w.u8(kExtendedIdBit | static_cast<std::uint8_t>(format));
        w.u24(0);
        w.u64(h.blockId);
        w.u32(h.packetId);
    } else {
        w.u16(static_cast<std::uint16_t>(h.blockId));
        w.u8(static_cast<std::uint8_t>(format));
        w.u24(h.packetId);
    }
}

template <typename T>
GvspResult<T> fail(GvspError e) {
    return GvspResult<T>{std::nullopt, e};
}

}  // namespace

const char *gvspErrorName(GvspError error) {
    switch (error) {
        case GvspError::None:
            return "none";
        case GvspError::TooShort:
            return "too short";
        case GvspError::UnsupportedFormat:
            return "unsupported packet format";
        case GvspError::UnsupportedPayloadType:
            return "unsupported payload type";
        case GvspError::BadLength:
            return "bad length";
        case GvspError::BadKey:
            return "bad key";
        case GvspError::BadCommand:
            return "bad command";
        case GvspError::BadRequestId:
            return "bad request id";
        case GvspError::BadPacketRange:
            return "bad packet range";
        case GvspError::BadBlockId:
            return "bad block id";
    }
    return "unknown";
}

namespace {

// The header of either id mode; GvspError::None when it reads.
GvspError readHeader(ByteReader &r, GvspHeader &h) {
    h.status = r.u16();
    const std::uint16_t second = r.u16();
    const std::uint8_t formatByte = r.u8();
    if (!r.ok()) return GvspError::TooShort;
    h.extendedIds = (formatByte & kExtendedIdBit) != 0;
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

    const std::uint8_t format = formatByte & 0x0F;
    if (format != static_cast<std::uint8_t>(GvspFormat::Leader) &&
        format != static_cast<std::uint8_t>(GvspFormat::Trailer) &&
        format != static_cast<std::uint8_t>(GvspFormat::Payload))
        return GvspError::UnsupportedFormat;
    h.format = static_cast<GvspFormat>(format);
    return GvspError::None;
}

}  // namespace

std::optional<GvspPacket> decodeGvspPayloadPieces(std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> rest) {
    ByteReader r(head);
    GvspPacket p;
    if (readHeader(r, p.header) != GvspError::None || r.remaining() != 0) return std::nullopt;
    if (p.header.isError() || p.header.format != GvspFormat::Payload || rest.empty()) return std::nullopt;
    p.data = rest;
    return p;
}

GvspResult<GvspPacket> decodeGvsp(std::span<const std::uint8_t> datagram) {
    ByteReader r(datagram);
    GvspPacket p;
    if (const GvspError e = readHeader(r, p.header); e != GvspError::None) return fail<GvspPacket>(e);

    // An error status answers a resend that cannot be served: it carries nothing after the header.
    if (p.header.isError()) return {p, GvspError::None};

    const std::size_t dataSize = r.remaining();
    switch (p.header.format) {
        case GvspFormat::Leader: {
            if (dataSize < 4) return fail<GvspPacket>(GvspError::TooShort);
            p.leader.fieldInfo = r.u8();
            r.skip(1);
            if (r.u16() != kGvspPayloadTypeImage) return fail<GvspPacket>(GvspError::UnsupportedPayloadType);
            if (dataSize != kGvspImageLeaderSize) return fail<GvspPacket>(GvspError::BadLength);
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
            if (dataSize < 4) return fail<GvspPacket>(GvspError::TooShort);
            r.skip(2);
            if (r.u16() != kGvspPayloadTypeImage) return fail<GvspPacket>(GvspError::UnsupportedPayloadType);
            if (dataSize != kGvspImageTrailerSize) return fail<GvspPacket>(GvspError::BadLength);
            p.trailer.sizeY = r.u32();
            break;
        }
        case GvspFormat::Payload:
            if (dataSize == 0) return fail<GvspPacket>(GvspError::BadLength);
            p.data = r.bytes(dataSize);
            break;
    }
    if (!r.ok()) return fail<GvspPacket>(GvspError::TooShort);
    return {p, GvspError::None};
}

std::size_t encodeGvspLeader(const GvspHeader &header, const GvspImageLeader &leader,
                             std::span<std::uint8_t> out) {
    if (!idsFit(header)) return 0;
    ByteWriter w(out);
    writeHeader(w, header, GvspFormat::Leader);
    w.u8(leader.fieldInfo);
    w.u8(0);
    w.u16(kGvspPayloadTypeImage);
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
    w.u16(kGvspPayloadTypeImage);
    w.u32(trailer.sizeY);
    return w.result();
}

std::size_t encodeGvspPayload(const GvspHeader &header, std::span<const std::uint8_t> data,
                              std::span<std::uint8_t> out) {
    if (!idsFit(header) || data.empty()) return 0;
    if (out.size() < headerSize(header.extendedIds) + data.size()) return 0;
    ByteWriter w(out);
    writeHeader(w, header, GvspFormat::Payload);
    w.bytes(data);
    return w.result();
}

std::size_t encodeGvspPayloadHeader(const GvspHeader &header, std::size_t dataSize,
                                    std::span<std::uint8_t> out) {
    if (!idsFit(header) || dataSize == 0) return 0;
    ByteWriter w(out);
    writeHeader(w, header, GvspFormat::Payload);
    return w.result();
}

std::size_t encodeGvspError(const GvspHeader &header, std::span<std::uint8_t> out) {
    if (!idsFit(header) || !header.isError()) return 0;
    ByteWriter w(out);
    writeHeader(w, header, header.format);
    return w.result();
}

GvspLayout::Range GvspLayout::range(std::uint32_t k) const {
    if (k == 0 || k > packetCount) return {};
    const std::size_t offset = static_cast<std::size_t>(k - 1) * bytesPerPacket;
    const std::size_t end = offset + bytesPerPacket < payloadSize ? offset + bytesPerPacket : payloadSize;
    return {offset, end - offset};
}

std::optional<GvspLayout> makeGvspLayout(std::uint32_t width, std::uint32_t height, std::uint32_t pixelFormat,
                                         std::uint32_t packetSize, bool extendedIds) {
    const std::uint64_t bits = static_cast<std::uint64_t>(width) * height * pixelFormatBits(pixelFormat);
    if (bits == 0 || bits % 8 != 0) return std::nullopt;
    const std::size_t overhead = kIpUdpHeaderSize + headerSize(extendedIds);
    if (packetSize > 0xFFFF || packetSize <= overhead) return std::nullopt;

    GvspLayout layout;
    layout.payloadSize = static_cast<std::size_t>(bits / 8);
    layout.bytesPerPacket = packetSize - overhead;
    const std::uint64_t count = (layout.payloadSize + layout.bytesPerPacket - 1) / layout.bytesPerPacket;
    // The trailer takes the id after the last payload packet, so that one must fit as well.
    const std::uint64_t maxId = extendedIds ? 0xFFFFFFFFull : kMaxStandardPacketId;
    if (count + 1 > maxId) return std::nullopt;
    layout.packetCount = static_cast<std::uint32_t>(count);
    return layout;
}

std::size_t encodePacketResend(const PacketResendRequest &q, std::span<std::uint8_t> out) {
    if (q.requestId == 0 || q.firstPacketId > q.lastPacketId) return 0;
    if (!q.extendedIds &&
        (q.blockId == 0 || q.blockId > kMaxStandardBlockId || q.lastPacketId > kMaxStandardPacketId))
        return 0;
    ByteWriter w(out);
    if (q.extendedIds) {
        // PACKETRESEND asks for no acknowledge, so the ack-required flag stays clear.
        writeCommandHeader(w, {kGvcpFlagExtendedIds, kPacketResendCmd, 20, q.requestId});
        w.u16(q.streamChannel);
        w.u16(0);
        w.u32(q.firstPacketId);
        w.u32(q.lastPacketId);
        w.u64(q.blockId);
    } else {
        writeCommandHeader(w, {0, kPacketResendCmd, 12, q.requestId});
        w.u16(q.streamChannel);
        w.u16(static_cast<std::uint16_t>(q.blockId));
        w.u32(q.firstPacketId);
        w.u32(q.lastPacketId);
    }
    return w.result();
}

GvspResult<PacketResendRequest> decodePacketResend(std::span<const std::uint8_t> datagram) {
    ByteReader r(datagram);
    const std::uint8_t key = r.u8();
    const std::uint8_t flags = r.u8();
    const std::uint16_t command = r.u16();
    const std::uint16_t length = r.u16();
    PacketResendRequest q;
    q.requestId = r.u16();
    if (!r.ok()) return fail<PacketResendRequest>(GvspError::TooShort);
    if (key != GVCP_KEY) return fail<PacketResendRequest>(GvspError::BadKey);
    if (command != kPacketResendCmd) return fail<PacketResendRequest>(GvspError::BadCommand);
    if (q.requestId == 0) return fail<PacketResendRequest>(GvspError::BadRequestId);
    q.extendedIds = (flags & kGvcpFlagExtendedIds) != 0;
    const std::size_t expected = q.extendedIds ? 20 : 12;
    if (length != expected) return fail<PacketResendRequest>(GvspError::BadLength);
    if (r.remaining() < expected) return fail<PacketResendRequest>(GvspError::TooShort);
    if (r.remaining() > expected) return fail<PacketResendRequest>(GvspError::BadLength);

    q.streamChannel = r.u16();
    if (q.extendedIds) {
        r.skip(2);
        q.firstPacketId = r.u32();
        q.lastPacketId = r.u32();
        q.blockId = r.u64();
    } else {
        q.blockId = r.u16();
        q.firstPacketId = r.u32();
        q.lastPacketId = r.u32();
        if (q.blockId == 0) return fail<PacketResendRequest>(GvspError::BadBlockId);
        if (q.firstPacketId > kMaxStandardPacketId || q.lastPacketId > kMaxStandardPacketId)
            return fail<PacketResendRequest>(GvspError::BadPacketRange);
    }
    if (!r.ok()) return fail<PacketResendRequest>(GvspError::TooShort);
    if (q.firstPacketId > q.lastPacketId) return fail<PacketResendRequest>(GvspError::BadPacketRange);
    return {q, GvspError::None};
}

}  // namespace orvyn::protocol
