// GVCP (GigE Vision control protocol) commands and acknowledges as pure encode/decode functions.
// Encoders write into a caller's buffer and return the bytes used (0 if it does not fit); decoders take
// a datagram, never read past it, and return the value or the reason it was rejected.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "protocol/byte_io.h"
#include "protocol/decoded.h"

namespace orvyn::protocol {

inline constexpr std::uint16_t GVCP_PORT = 3956;
inline constexpr std::uint8_t GVCP_KEY = 0x42;
inline constexpr std::size_t GVCP_HEADER_SIZE = 8;
inline constexpr std::size_t GVCP_MAX_PAYLOAD = 540;
inline constexpr std::size_t GVCP_MAX_DATAGRAM = GVCP_HEADER_SIZE + GVCP_MAX_PAYLOAD;
inline constexpr std::size_t GVCP_MAX_READREG = 135;    // addresses per READREG
inline constexpr std::size_t GVCP_MAX_WRITEREG = 67;    // pairs per WRITEREG
inline constexpr std::size_t GVCP_MAX_MEM_BYTES = 536;  // READMEM / WRITEMEM data bytes
inline constexpr std::size_t DISCOVERY_PAYLOAD_SIZE = 248;

inline constexpr std::uint8_t GVCP_FLAG_ACK_REQUIRED = 0x01;
inline constexpr std::uint8_t GVCP_FLAG_ALLOW_BROADCAST_ACK = 0x10;  // DISCOVERY
inline constexpr std::uint8_t GVCP_FLAG_EXTENDED_IDS = 0x10;         // PACKETRESEND with extended IDs

inline constexpr std::size_t PACKET_RESEND_SIZE = GVCP_HEADER_SIZE + 12;
inline constexpr std::size_t PACKET_RESEND_EXTENDED_SIZE = GVCP_HEADER_SIZE + 20;

enum class GvcpCode : std::uint16_t {
    DiscoveryCmd = 0x0002,
    DiscoveryAck = 0x0003,
    ForceIpCmd = 0x0004,
    ForceIpAck = 0x0005,
    PacketResendCmd = 0x0040,
    ReadRegCmd = 0x0080,
    ReadRegAck = 0x0081,
    WriteRegCmd = 0x0082,
    WriteRegAck = 0x0083,
    ReadMemCmd = 0x0084,
    ReadMemAck = 0x0085,
    WriteMemCmd = 0x0086,
    WriteMemAck = 0x0087,
    PendingAck = 0x0089,
};

// The ack code answering a command code: command + 1, as GVCP pairs them.
constexpr std::uint16_t ackCodeFor(std::uint16_t command) {
    return static_cast<std::uint16_t>(command + 1);
}

enum class GvcpStatus : std::uint16_t {
    Success = 0x0000,
    NotImplemented = 0x8001,
    InvalidParameter = 0x8002,
    InvalidAddress = 0x8003,
    WriteProtect = 0x8004,
    BadAlignment = 0x8005,
    AccessDenied = 0x8006,
    Busy = 0x8007,
    InvalidHeader = 0x800E,
    Error = 0x8FFF,
};

// Why a decoder rejected its input. Each reason maps to the status the camera answers with.
enum class GvcpError {
    TooShort,              // fewer bytes than the header or the fixed payload needs
    BadKey,                // command without the 0x42 key
    LengthBeyondDatagram,  // the length field claims more bytes than arrived
    BadLength,             // length not a multiple of 4, or not what the command needs
    BadAlignment,          // address or byte count not a multiple of 4
    TooMany,               // more addresses, pairs or bytes than one datagram may carry
    Empty,                 // a command that must carry at least one address, pair or byte
    UnknownCommand,        // a command code this codec does not know
    WrongCommand,          // a command other than the one a decoder of one command reads
    WrongAck,              // an ack whose code, id or echoed address does not match the request
    ZeroRequestId,         // a command that must carry a request id carries 0
    BadBlockId,            // a block id that cannot name a block (standard id 0)
    BadPacketRange,        // first packet id after the last, or an id wider than its field
};

GvcpStatus statusFor(GvcpError error);
const char *describe(GvcpError error);
const char *describe(GvcpStatus status);

struct GvcpCommandHeader {
    std::uint8_t flags = GVCP_FLAG_ACK_REQUIRED;
    std::uint16_t command = 0;
    std::uint16_t length = 0;
    std::uint16_t reqId = 0;
};

struct GvcpAckHeader {
    std::uint16_t status = 0;
    std::uint16_t ack = 0;
    std::uint16_t length = 0;
    std::uint16_t ackId = 0;
};

struct RegisterWrite {
    std::uint32_t address = 0;
    std::uint32_t value = 0;
    bool operator==(const RegisterWrite &) const = default;
};

// ---- Commands as the camera sees them ----
struct DiscoveryCommand {};
struct ReadRegCommand {
    std::vector<std::uint32_t> addresses;
};
struct WriteRegCommand {
    std::vector<RegisterWrite> writes;
};
struct ReadMemCommand {
    std::uint32_t address = 0;
    std::uint16_t count = 0;
};
struct WriteMemCommand {
    std::uint32_t address = 0;
    std::span<const std::uint8_t> data;  // points into the datagram
};
// A request to send packets first..last of one block again (PACKETRESEND, never acknowledged).
// Standard IDs: block id 1..65535, packet ids of 24 bits.
struct PacketResendRequest {
    std::uint16_t requestId = 1;
    std::uint16_t streamChannel = 0;
    bool extendedIds = false;
    std::uint64_t blockId = 0;
    std::uint32_t firstPacketId = 0;
    std::uint32_t lastPacketId = 0;

    bool operator==(const PacketResendRequest &) const = default;
};

using GvcpCommandBody = std::variant<DiscoveryCommand, ReadRegCommand, WriteRegCommand, ReadMemCommand,
                                     WriteMemCommand, PacketResendRequest>;

struct GvcpCommand {
    GvcpCommandHeader header;
    GvcpCommandBody body;
};

// Checks the 8-byte header: key, and a length field that fits the datagram and is a multiple of 4.
Decoded<GvcpCommandHeader, GvcpError> parseCommandHeader(std::span<const std::uint8_t> datagram);
// Writes the 8-byte command header: key, flags, command, payload length, request id.
void writeCommandHeader(ByteWriter &w, const GvcpCommandHeader &header);
// Decodes the payload of a command whose header parsed; the header's command code picks the layout.
Decoded<GvcpCommandBody, GvcpError> decodeCommandBody(const GvcpCommandHeader &header,
                                                      std::span<const std::uint8_t> datagram);
// A whole datagram that must be a PACKETRESEND: the header check, then its body.
Decoded<PacketResendRequest, GvcpError> decodePacketResend(std::span<const std::uint8_t> datagram);

// ---- Command encoders (the library's side) ----
std::size_t encodeDiscoveryCmd(std::uint16_t reqId, std::span<std::uint8_t> out);
std::size_t encodeReadRegCmd(std::uint16_t reqId, std::span<const std::uint32_t> addresses,
                             std::span<std::uint8_t> out);
std::size_t encodeWriteRegCmd(std::uint16_t reqId, std::span<const RegisterWrite> writes,
                              std::span<std::uint8_t> out);
std::size_t encodeReadMemCmd(std::uint16_t reqId, std::uint32_t address, std::uint16_t count,
                             std::span<std::uint8_t> out);
std::size_t encodeWriteMemCmd(std::uint16_t reqId, std::uint32_t address, std::span<const std::uint8_t> data,
                              std::span<std::uint8_t> out);
// 0 also when a field is out of range for its ID mode.
std::size_t encodePacketResend(const PacketResendRequest &request, std::span<std::uint8_t> out);

// ---- Ack encoders (the camera's side) ----
// An ack with no payload: error acks of READREG, READMEM and unknown commands.
std::size_t encodeAckHeaderOnly(std::uint16_t ackId, std::uint16_t ackCode, GvcpStatus status,
                                std::span<std::uint8_t> out);
std::size_t encodeDiscoveryAck(std::uint16_t ackId, std::span<const std::uint8_t> bootstrap,
                               std::span<std::uint8_t> out);
std::size_t encodeReadRegAck(std::uint16_t ackId, std::span<const std::uint32_t> values,
                             std::span<std::uint8_t> out);
// WRITEREG / WRITEMEM acks carry an index: pairs (bytes) written, or the index of the first failure.
std::size_t encodeWriteRegAck(std::uint16_t ackId, GvcpStatus status, std::uint16_t index,
                              std::span<std::uint8_t> out);
std::size_t encodeReadMemAck(std::uint16_t ackId, std::uint32_t address, std::span<const std::uint8_t> data,
                             std::span<std::uint8_t> out);
std::size_t encodeWriteMemAck(std::uint16_t ackId, GvcpStatus status, std::uint16_t index,
                              std::span<std::uint8_t> out);

// ---- Ack decoders (the library's side) ----
struct GvcpAck {
    GvcpAckHeader header;
    std::span<const std::uint8_t> payload;  // header.length bytes, inside the datagram
};

// Checks the header (length fits, multiple of 4) and hands back the payload.
Decoded<GvcpAck, GvcpError> decodeAck(std::span<const std::uint8_t> datagram);
// True when `ack` answers the command `command` sent with `reqId`.
bool ackMatches(const GvcpAckHeader &ack, std::uint16_t command, std::uint16_t reqId);
Decoded<std::vector<std::uint32_t>, GvcpError> decodeReadRegAck(const GvcpAck &ack,
                                                                std::size_t expectedCount);
Decoded<std::uint16_t, GvcpError> decodeWriteAckIndex(const GvcpAck &ack);
// The data of a READMEM ack, checked against the address and count that were asked for.
Decoded<std::span<const std::uint8_t>, GvcpError> decodeReadMemAck(const GvcpAck &ack, std::uint32_t address,
                                                                   std::uint16_t count);

}  // namespace orvyn::protocol
