// GVCP header, command and ack codecs, laid out as GigE Vision lays them out (all fields big-endian).
#include "protocol/gvcp.h"

#include "protocol/byte_io.h"
#include "protocol/gvsp.h"

namespace orvyn::protocol {

// Groups decoder errors by what an ack can express. An unreadable header gives InvalidHeader, an
// unlisted command code NotImplemented, a misaligned address or count BadAlignment, and the
// remaining reasons InvalidParameter. The switch has no default, so a compiler that checks enum
// switches can warn when a new GvcpError is added without a status.
GvcpStatus statusFor(GvcpError error) {
    switch (error) {
        case GvcpError::UnknownCommand:
            return GvcpStatus::NotImplemented;
        case GvcpError::BadAlignment:
            return GvcpStatus::BadAlignment;
        case GvcpError::TooShort:
        case GvcpError::BadKey:
        case GvcpError::LengthBeyondDatagram:
            return GvcpStatus::InvalidHeader;
        case GvcpError::BadLength:
        case GvcpError::TooMany:
        case GvcpError::Empty:
        case GvcpError::WrongCommand:
        case GvcpError::WrongAck:
        case GvcpError::ZeroRequestId:
        case GvcpError::BadBlockId:
        case GvcpError::BadPacketRange:
            return GvcpStatus::InvalidParameter;
    }
    // Reached only by a value outside the enumerators, since each listed error returns inside the
    // switch.
    return GvcpStatus::Error;
}

// Returns string literals, so the pointer stays valid for the whole program and must not be freed.
const char *describe(GvcpError error) {
    switch (error) {
        case GvcpError::TooShort:
            return "too short";
        case GvcpError::BadKey:
            return "wrong key";
        case GvcpError::LengthBeyondDatagram:
            return "length field beyond the datagram";
        case GvcpError::BadLength:
            return "bad length";
        case GvcpError::BadAlignment:
            return "address or count not a multiple of 4";
        case GvcpError::TooMany:
            return "too many items for one datagram";
        case GvcpError::Empty:
            return "no items";
        case GvcpError::UnknownCommand:
            return "unknown command";
        case GvcpError::WrongCommand:
            return "another command than expected";
        case GvcpError::WrongAck:
            return "ack does not match the request";
        case GvcpError::ZeroRequestId:
            return "request id 0";
        case GvcpError::BadBlockId:
            return "bad block id";
        case GvcpError::BadPacketRange:
            return "bad packet range";
    }
    return "?";
}

// An ack header keeps its status as a raw 16-bit number, so a value cast from it may match no
// enumerator. Such a value falls through the switch to UNKNOWN_STATUS.
const char *describe(GvcpStatus status) {
    switch (status) {
        case GvcpStatus::Success:
            return "SUCCESS";
        case GvcpStatus::NotImplemented:
            return "NOT_IMPLEMENTED";
        case GvcpStatus::InvalidParameter:
            return "INVALID_PARAMETER";
        case GvcpStatus::InvalidAddress:
            return "INVALID_ADDRESS";
        case GvcpStatus::WriteProtect:
            return "WRITE_PROTECT";
        case GvcpStatus::BadAlignment:
            return "BAD_ALIGNMENT";
        case GvcpStatus::AccessDenied:
            return "ACCESS_DENIED";
        case GvcpStatus::Busy:
            return "BUSY";
        case GvcpStatus::InvalidHeader:
            return "INVALID_HEADER";
        case GvcpStatus::Error:
            return "ERROR";
    }
    return "UNKNOWN_STATUS";
}

namespace {

// Narrows the payload length to the 16-bit field, so callers bound it first. Their item limits
// keep it at 540 or less, for example 135 addresses * 4 = 540 or 4 + 536 memory bytes = 540.
void putCommandHeader(ByteWriter &w, std::uint8_t flags, GvcpCode command, std::size_t length,
                      std::uint16_t reqId) {
    writeCommandHeader(
        w, {flags, static_cast<std::uint16_t>(command), static_cast<std::uint16_t>(length), reqId});
}

// An ack header has the same 8 bytes as a command header but starts with the 16-bit status where a
// command has key and flags. The ack code is a plain number here because encodeAckHeaderOnly also
// answers codes that GvcpCode does not list.
void putAckHeader(ByteWriter &w, GvcpStatus status, std::uint16_t ackCode, std::size_t length,
                  std::uint16_t ackId) {
    w.u16(static_cast<std::uint16_t>(status));
    w.u16(ackCode);
    w.u16(static_cast<std::uint16_t>(length));
    w.u16(ackId);
}

// The payload that the header's length field names; the header check has made sure it fits.
std::span<const std::uint8_t> payloadOf(std::span<const std::uint8_t> datagram, std::size_t length) {
    // subspan has undefined behaviour when offset plus length passes the end, so each caller
    // compares the length field with the bytes that arrived before coming here.
    return datagram.subspan(GVCP_HEADER_SIZE, length);
}

bool aligned(std::uint32_t v) {
    return v % 4 == 0;
}

// PACKETRESEND's payload: channel, block id and packet range, laid out by the ID mode its flag names.
Decoded<GvcpCommandBody, GvcpError> decodeResendBody(const GvcpCommandHeader &header,
                                                     std::span<const std::uint8_t> datagram) {
    // Header values are taken first because the flag decides which size and field order apply to
    // the rest.
    PacketResendRequest q;
    q.requestId = header.reqId;
    q.extendedIds = (header.flags & GVCP_FLAG_EXTENDED_IDS) != 0;
    if (q.requestId == 0) return GvcpError::ZeroRequestId;
    // The payload is 12 bytes in standard mode (2 + 2 + 4 + 4) and 20 in extended mode (2 + 2 + 4
    // + 4 + 8), so the whole datagram must be exactly 20 or 28 bytes.
    const std::size_t expected =
        (q.extendedIds ? PACKET_RESEND_EXTENDED_SIZE : PACKET_RESEND_SIZE) - GVCP_HEADER_SIZE;
    // Bytes after the payload would mean the sender meant another layout.
    if (header.length != expected || datagram.size() != GVCP_HEADER_SIZE + expected)
        return GvcpError::BadLength;
    ByteReader r(payloadOf(datagram, header.length));
    q.streamChannel = r.u16();
    // The two layouts differ in order as well as width. Extended mode has two skipped bytes after
    // the channel and puts a 64-bit block id last, while standard mode puts a 16-bit block id
    // before the packet range.
    if (q.extendedIds) {
        r.skip(2);
        q.firstPacketId = r.u32();
        q.lastPacketId = r.u32();
        q.blockId = r.u64();
    } else {
        q.blockId = r.u16();
        q.firstPacketId = r.u32();
        q.lastPacketId = r.u32();
        // Block id 0 is refused in standard mode only; the extended branch passes it on.
        if (q.blockId == 0) return GvcpError::BadBlockId;
        if (q.firstPacketId > GVSP_MAX_STANDARD_PACKET_ID || q.lastPacketId > GVSP_MAX_STANDARD_PACKET_ID)
            return GvcpError::BadPacketRange;
    }
    // Applies to both modes. Equal ids are valid and ask for a single packet, so 7..7 passes and
    // 8..7 is refused.
    if (q.firstPacketId > q.lastPacketId) return GvcpError::BadPacketRange;
    return GvcpCommandBody{q};
}

}  // namespace

// The order of the writes is the wire layout, and parseCommandHeader reads the fields back in the
// same order, so the two must change together.
void writeCommandHeader(ByteWriter &w, const GvcpCommandHeader &header) {
    w.u8(GVCP_KEY);
    w.u8(header.flags);
    w.u16(header.command);
    w.u16(header.length);
    w.u16(header.reqId);
}

// The size test comes before the reads, so all 8 header bytes are present when the fields are
// taken. Neither the command code nor the request id is judged here; that is left to the body
// decoders.
Decoded<GvcpCommandHeader, GvcpError> parseCommandHeader(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < GVCP_HEADER_SIZE) return GvcpError::TooShort;
    ByteReader r(datagram);
    GvcpCommandHeader h;
    if (r.u8() != GVCP_KEY) return GvcpError::BadKey;
    h.flags = r.u8();
    h.command = r.u16();
    h.length = r.u16();
    h.reqId = r.u16();
    // After the four fields are read, remaining() is the byte count behind the header. Extra bytes
    // are tolerated: a 16-byte datagram with length 4 passes, while length 12 is refused.
    if (h.length > r.remaining()) return GvcpError::LengthBeyondDatagram;
    // The order of the checks picks the reported reason. A length of 542 in a 600-byte datagram is
    // reported as TooMany, although it is not a multiple of 4 either.
    if (h.length > GVCP_MAX_PAYLOAD) return GvcpError::TooMany;
    if (h.length % 4 != 0) return GvcpError::BadLength;
    return h;
}

// Each case checks the payload size before reading, so the reader cannot run short within a case.
// The size limits are tested here as well as in the header check, because this function can be
// called with a header that was built by hand.
Decoded<GvcpCommandBody, GvcpError> decodeCommandBody(const GvcpCommandHeader &header,
                                                      std::span<const std::uint8_t> datagram) {
    // The size test must come first: the sizes are unsigned, so 5 - 8 would wrap to a huge number
    // and let any length pass.
    if (datagram.size() < GVCP_HEADER_SIZE || header.length > datagram.size() - GVCP_HEADER_SIZE)
        return GvcpError::LengthBeyondDatagram;
    auto payload = payloadOf(datagram, header.length);
    ByteReader r(payload);
    // GvcpCode has a fixed 16-bit underlying type, so casting any command value is well defined.
    // Codes without a case, among them FORCEIP and the ack codes, end in the default branch.
    switch (static_cast<GvcpCode>(header.command)) {
        case GvcpCode::DiscoveryCmd:
            if (!payload.empty()) return GvcpError::BadLength;
            return GvcpCommandBody{DiscoveryCommand{}};
        case GvcpCode::ReadRegCmd: {
            if (payload.empty()) return GvcpError::Empty;
            if (payload.size() % 4 != 0) return GvcpError::BadLength;
            if (payload.size() / 4 > GVCP_MAX_READREG) return GvcpError::TooMany;
            ReadRegCommand cmd;
            cmd.addresses.reserve(payload.size() / 4);
            // The size is a non-zero multiple of 4 by now, so the loop consumes the payload
            // exactly. One misaligned address rejects the whole command, and no partial list is
            // returned.
            while (r.remaining() >= 4) {
                std::uint32_t a = r.u32();
                if (!aligned(a)) return GvcpError::BadAlignment;
                cmd.addresses.push_back(a);
            }
            return GvcpCommandBody{std::move(cmd)};
        }
        case GvcpCode::WriteRegCmd: {
            if (payload.empty()) return GvcpError::Empty;
            // A pair takes 8 bytes, which is stricter than the header's multiple of 4. A 12-byte
            // payload passes the header check and fails here, and the largest accepted payload is
            // 67 * 8 = 536 bytes.
            if (payload.size() % 8 != 0) return GvcpError::BadLength;
            if (payload.size() / 8 > GVCP_MAX_WRITEREG) return GvcpError::TooMany;
            WriteRegCommand cmd;
            cmd.writes.reserve(payload.size() / 8);
            while (r.remaining() >= 8) {
                RegisterWrite w;
                w.address = r.u32();
                w.value = r.u32();
                if (!aligned(w.address)) return GvcpError::BadAlignment;
                cmd.writes.push_back(w);
            }
            return GvcpCommandBody{std::move(cmd)};
        }
        case GvcpCode::ReadMemCmd: {
            // The payload is fixed: a 4-byte address, 2 reserved bytes and a 2-byte count. The
            // reserved bytes are read to move on to the count, and their value is ignored.
            if (payload.size() != 8) return GvcpError::BadLength;
            ReadMemCommand cmd;
            cmd.address = r.u32();
            r.u16();  // reserved
            cmd.count = r.u16();
            if (cmd.count == 0) return GvcpError::Empty;
            if (cmd.count > GVCP_MAX_MEM_BYTES) return GvcpError::TooMany;
            // A count that is not a multiple of 4 is reported as BadAlignment, not BadLength,
            // because the count is a field of the request and the payload length itself is right.
            // A count of 6 ends here.
            if (!aligned(cmd.address) || cmd.count % 4 != 0) return GvcpError::BadAlignment;
            return GvcpCommandBody{cmd};
        }
        case GvcpCode::WriteMemCmd: {
            // Fewer than 4 bytes cannot hold the address. Exactly 4 bytes hold an address without
            // data, which is reported as Empty below.
            if (payload.size() < 4) return GvcpError::TooShort;
            WriteMemCommand cmd;
            cmd.address = r.u32();
            // The data is a view, not a copy, so the datagram buffer must stay alive and unchanged
            // for as long as the command is used.
            cmd.data = r.bytes(r.remaining());
            if (cmd.data.empty()) return GvcpError::Empty;
            if (cmd.data.size() > GVCP_MAX_MEM_BYTES) return GvcpError::TooMany;
            if (!aligned(cmd.address)) return GvcpError::BadAlignment;
            return GvcpCommandBody{cmd};
        }
        case GvcpCode::PacketResendCmd:
            // Takes the whole datagram instead of the payload, because the resend check also
            // refuses bytes that follow the payload.
            return decodeResendBody(header, datagram);
        default:
            return GvcpError::UnknownCommand;
    }
}

Decoded<PacketResendRequest, GvcpError> decodePacketResend(std::span<const std::uint8_t> datagram) {
    const auto header = parseCommandHeader(datagram);
    if (!header) return header.error();
    // Tested before the body is decoded, so another valid command is reported as WrongCommand. It
    // also guarantees that a successful body holds a PacketResendRequest, which keeps the std::get
    // below from throwing.
    if (header->command != static_cast<std::uint16_t>(GvcpCode::PacketResendCmd))
        return GvcpError::WrongCommand;
    const auto body = decodeCommandBody(*header, datagram);
    if (!body) return body.error();
    return std::get<PacketResendRequest>(*body);
}

std::size_t encodeDiscoveryCmd(std::uint16_t reqId, std::span<std::uint8_t> out) {
    ByteWriter w(out);
    // The flags combine to 0x11. Bit 0x10 means allow-broadcast-ack only in DISCOVERY;
    // PACKETRESEND uses the same bit for extended IDs, so a flag must be read together with its
    // command code.
    putCommandHeader(w, GVCP_FLAG_ACK_REQUIRED | GVCP_FLAG_ALLOW_BROADCAST_ACK, GvcpCode::DiscoveryCmd, 0,
                     reqId);
    return w.result();
}

std::size_t encodeReadRegCmd(std::uint16_t reqId, std::span<const std::uint32_t> addresses,
                             std::span<std::uint8_t> out) {
    // Item limits are checked here and the buffer size is left to the writer, whose result() gives
    // 0 when the bytes did not fit. A return of 0 therefore means nothing usable was written, for
    // either reason.
    if (addresses.empty() || addresses.size() > GVCP_MAX_READREG) return 0;
    ByteWriter w(out);
    putCommandHeader(w, GVCP_FLAG_ACK_REQUIRED, GvcpCode::ReadRegCmd, addresses.size() * 4, reqId);
    for (auto a : addresses) w.u32(a);
    return w.result();
}

std::size_t encodeWriteRegCmd(std::uint16_t reqId, std::span<const RegisterWrite> writes,
                              std::span<std::uint8_t> out) {
    if (writes.empty() || writes.size() > GVCP_MAX_WRITEREG) return 0;
    ByteWriter w(out);
    // The length counts payload bytes, not pairs: 3 writes give 24, and the datagram is 32 bytes.
    putCommandHeader(w, GVCP_FLAG_ACK_REQUIRED, GvcpCode::WriteRegCmd, writes.size() * 8, reqId);
    for (const auto &rw : writes) {
        w.u32(rw.address);
        w.u32(rw.value);
    }
    return w.result();
}

std::size_t encodeReadMemCmd(std::uint16_t reqId, std::uint32_t address, std::uint16_t count,
                             std::span<std::uint8_t> out) {
    if (count == 0 || count > GVCP_MAX_MEM_BYTES || count % 4 != 0) return 0;
    ByteWriter w(out);
    // The length is the 8 bytes of this request's own payload, not the number of bytes to be read.
    // The zero word below fills the reserved field that decodeCommandBody skips.
    putCommandHeader(w, GVCP_FLAG_ACK_REQUIRED, GvcpCode::ReadMemCmd, 8, reqId);
    w.u32(address);
    w.u16(0);
    w.u16(count);
    return w.result();
}

std::size_t encodeWriteMemCmd(std::uint16_t reqId, std::uint32_t address, std::span<const std::uint8_t> data,
                              std::span<std::uint8_t> out) {
    if (data.empty() || data.size() > GVCP_MAX_MEM_BYTES || data.size() % 4 != 0) return 0;
    ByteWriter w(out);
    // The address counts towards the length: 8 data bytes give a length of 12 and a datagram of 20
    // bytes.
    putCommandHeader(w, GVCP_FLAG_ACK_REQUIRED, GvcpCode::WriteMemCmd, 4 + data.size(), reqId);
    w.u32(address);
    w.bytes(data);
    return w.result();
}

std::size_t encodePacketResend(const PacketResendRequest &q, std::span<std::uint8_t> out) {
    if (q.requestId == 0 || q.firstPacketId > q.lastPacketId) return 0;
    // Standard fields are narrower than the struct's, so values that do not fit are refused
    // instead of cut: block id 65537 would become 1 in 16 bits. Testing only the last packet id is
    // enough, because the first is already known not to exceed it.
    if (!q.extendedIds && (q.blockId == 0 || q.blockId > GVSP_MAX_STANDARD_BLOCK_ID ||
                           q.lastPacketId > GVSP_MAX_STANDARD_PACKET_ID))
        return 0;
    ByteWriter w(out);
    // PACKETRESEND asks for no acknowledge, so the ack-required flag stays clear.
    const std::uint8_t flags = q.extendedIds ? GVCP_FLAG_EXTENDED_IDS : 0;
    const std::size_t size = q.extendedIds ? PACKET_RESEND_EXTENDED_SIZE : PACKET_RESEND_SIZE;
    putCommandHeader(w, flags, GvcpCode::PacketResendCmd, size - GVCP_HEADER_SIZE, q.requestId);
    w.u16(q.streamChannel);
    // Mirrors the field order that decodeResendBody reads in each mode; a change to one side needs
    // the same change on the other.
    if (q.extendedIds) {
        w.u16(0);
        w.u32(q.firstPacketId);
        w.u32(q.lastPacketId);
        w.u64(q.blockId);
    } else {
        w.u16(static_cast<std::uint16_t>(q.blockId));
        w.u32(q.firstPacketId);
        w.u32(q.lastPacketId);
    }
    return w.result();
}

// Takes the ack code as a raw number so that a command without an enumerator can be answered too,
// for example 0x0200 with 0x0201 from ackCodeFor.
std::size_t encodeAckHeaderOnly(std::uint16_t ackId, std::uint16_t ackCode, GvcpStatus status,
                                std::span<std::uint8_t> out) {
    ByteWriter w(out);
    putAckHeader(w, status, ackCode, 0, ackId);
    return w.result();
}

std::size_t encodeDiscoveryAck(std::uint16_t ackId, std::span<const std::uint8_t> bootstrap,
                               std::span<std::uint8_t> out) {
    // Needs the complete 248-byte image that encodeDiscoveryInfo fills; a shorter or longer one is
    // refused. The finished ack is 256 bytes.
    if (bootstrap.size() != DISCOVERY_PAYLOAD_SIZE) return 0;
    ByteWriter w(out);
    putAckHeader(w, GvcpStatus::Success, static_cast<std::uint16_t>(GvcpCode::DiscoveryAck),
                 DISCOVERY_PAYLOAD_SIZE, ackId);
    w.bytes(bootstrap);
    return w.result();
}

std::size_t encodeReadRegAck(std::uint16_t ackId, std::span<const std::uint32_t> values,
                             std::span<std::uint8_t> out) {
    // The same limit as for the request, so an answer to the largest READREG, 135 values or 540
    // bytes, still fits one datagram.
    if (values.empty() || values.size() > GVCP_MAX_READREG) return 0;
    ByteWriter w(out);
    putAckHeader(w, GvcpStatus::Success, static_cast<std::uint16_t>(GvcpCode::ReadRegAck), values.size() * 4,
                 ackId);
    for (auto v : values) w.u32(v);
    return w.result();
}

namespace {
// Shared layout of the WRITEREG and WRITEMEM acks: two zero bytes, then the 16-bit index, 12 bytes
// with the header. The index is sent with error statuses as well as with Success.
std::size_t encodeIndexAck(std::uint16_t ackId, GvcpCode code, GvcpStatus status, std::uint16_t index,
                           std::span<std::uint8_t> out) {
    ByteWriter w(out);
    putAckHeader(w, status, static_cast<std::uint16_t>(code), 4, ackId);
    w.u16(0);
    w.u16(index);
    return w.result();
}
}  // namespace

std::size_t encodeWriteRegAck(std::uint16_t ackId, GvcpStatus status, std::uint16_t index,
                              std::span<std::uint8_t> out) {
    return encodeIndexAck(ackId, GvcpCode::WriteRegAck, status, index, out);
}

std::size_t encodeWriteMemAck(std::uint16_t ackId, GvcpStatus status, std::uint16_t index,
                              std::span<std::uint8_t> out) {
    return encodeIndexAck(ackId, GvcpCode::WriteMemAck, status, index, out);
}

std::size_t encodeReadMemAck(std::uint16_t ackId, std::uint32_t address, std::span<const std::uint8_t> data,
                             std::span<std::uint8_t> out) {
    // The address is echoed before the data, and decodeReadMemAck compares it with the one that
    // was asked for.
    if (data.empty() || data.size() > GVCP_MAX_MEM_BYTES || data.size() % 4 != 0) return 0;
    ByteWriter w(out);
    putAckHeader(w, GvcpStatus::Success, static_cast<std::uint16_t>(GvcpCode::ReadMemAck), 4 + data.size(),
                 ackId);
    w.u32(address);
    w.bytes(data);
    return w.result();
}

// Checks only the framing. An error status still decodes successfully, so the caller has to look
// at header.status itself and use ackMatches to tie the ack to its request. The payload is a view
// into the datagram.
Decoded<GvcpAck, GvcpError> decodeAck(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < GVCP_HEADER_SIZE) return GvcpError::TooShort;
    ByteReader r(datagram);
    GvcpAck ack;
    ack.header.status = r.u16();
    ack.header.ack = r.u16();
    ack.header.length = r.u16();
    ack.header.ackId = r.u16();
    if (ack.header.length > r.remaining()) return GvcpError::LengthBeyondDatagram;
    if (ack.header.length % 4 != 0) return GvcpError::BadLength;
    ack.payload = payloadOf(datagram, ack.header.length);
    return ack;
}

bool ackMatches(const GvcpAckHeader &ack, std::uint16_t command, std::uint16_t reqId) {
    // Both parts must agree: READREG 0x0080 with id 7 is answered by 0x0081 with id 7. A pending
    // ack, 0x0089, does not match a READREG even when the id is the same.
    return ack.ack == ackCodeFor(command) && ack.ackId == reqId;
}

Decoded<std::vector<std::uint32_t>, GvcpError> decodeReadRegAck(const GvcpAck &ack,
                                                                std::size_t expectedCount) {
    if (ack.header.ack != static_cast<std::uint16_t>(GvcpCode::ReadRegAck)) return GvcpError::WrongAck;
    // The wire carries no count of its own, so the caller's count is compared with the payload
    // size: 3 registers need 12 bytes. An error ack without payload fails here when at least one
    // value is expected.
    if (ack.payload.size() != expectedCount * 4) return GvcpError::BadLength;
    ByteReader r(ack.payload);
    std::vector<std::uint32_t> values(expectedCount);
    for (auto &v : values) v = r.u32();
    return values;
}

// WRITEREG and WRITEMEM acks share this layout, so the ack code is not examined and the caller
// must know which one it holds. The first two bytes are skipped.
Decoded<std::uint16_t, GvcpError> decodeWriteAckIndex(const GvcpAck &ack) {
    if (ack.payload.size() != 4) return GvcpError::BadLength;
    ByteReader r(ack.payload);
    r.u16();
    return r.u16();
}

Decoded<std::span<const std::uint8_t>, GvcpError> decodeReadMemAck(const GvcpAck &ack, std::uint32_t address,
                                                                   std::uint16_t count) {
    if (ack.header.ack != static_cast<std::uint16_t>(GvcpCode::ReadMemAck)) return GvcpError::WrongAck;
    // The payload is the echoed address plus the data, so a count of 8 needs exactly 12 bytes; a
    // partial answer is refused.
    if (ack.payload.size() != 4u + count) return GvcpError::BadLength;
    ByteReader r(ack.payload);
    if (r.u32() != address) return GvcpError::WrongAck;
    // Returns a view into the received datagram, which must outlive it.
    return r.bytes(count);
}

}  // namespace orvyn::protocol
