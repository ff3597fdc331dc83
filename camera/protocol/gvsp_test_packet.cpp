// GVSP test packets.
#include "protocol/gvsp_test_packet.h"

#include "protocol/byte_io.h"
#include "protocol/gvsp.h"

namespace orvyn::protocol {

std::size_t testPacketPayloadSize(std::uint32_t packetSize) {
    if (packetSize < IP_UDP_HEADER_SIZE + GVSP_HEADER_SIZE) return 0;
    return packetSize - IP_UDP_HEADER_SIZE;
}

std::size_t encodeGvspTestPacket(std::uint32_t packetSize, std::span<std::uint8_t> out) {
    const std::size_t size = testPacketPayloadSize(packetSize);
    if (size == 0 || out.size() < size) return 0;
    ByteWriter w(out.first(size));
    w.u16(GVSP_STATUS_SUCCESS);
    w.u16(0);  // block id 0: never an image block
    w.u8(static_cast<std::uint8_t>(GvspFormat::Payload));
    w.u24(0);
    // A counting pattern, so a receiver that wants to can tell the bytes arrived as sent.
    for (std::size_t i = GVSP_HEADER_SIZE; i < size; ++i) w.u8(static_cast<std::uint8_t>(i));
    return w.result();
}

bool isGvspTestPacket(std::span<const std::uint8_t> datagram, std::uint32_t packetSize) {
    const std::size_t size = testPacketPayloadSize(packetSize);
    if (size == 0 || datagram.size() != size) return false;
    ByteReader r(datagram);
    r.u16();  // status
    const std::uint16_t block = r.u16();
    r.u8();
    const std::uint32_t packet = r.u24();
    return r.ok() && block == 0 && packet == 0;
}

}  // namespace orvyn::protocol
