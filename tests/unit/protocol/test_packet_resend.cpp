// PACKETRESEND: round trips and wire layout in both ID modes, what the encoder refuses, and a table of
// malformed commands with the reason each is refused for.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "byte_edits.h"
#include "protocol/gvcp.h"

using namespace orvyn::protocol;
using namespace orvyn::testing;

// Pins the PACKETRESEND codec from both sides. Requests are encoded into a 32-byte buffer, checked
// byte for byte or at chosen offsets, then decoded from just the bytes written and compared with
// the original. Requests the encoder refuses must return size 0. For the decoder, a parameterized
// test takes a valid 20-byte command, damages it and expects a specific GvcpError.
TEST(PacketResend, standardRoundTripAndWireLayout) {
    PacketResendRequest q{0x4242, 0, false, 0xFFFF, 3, 17};
    std::array<std::uint8_t, 32> buf{};
    ASSERT_EQ(encodePacketResend(q, buf), PACKET_RESEND_SIZE);
    const Bytes expected = {0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x42, 0x42, 0x00, 0x00,
                            0xFF, 0xFF, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x11};
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + PACKET_RESEND_SIZE), expected);
    // Only the encoded 20 bytes are passed on: the decoder holds the length field against the
    // datagram's size, so the unused 12 bytes of the buffer would count as trailing data.
    const auto d = decodePacketResend(std::span(buf).first(PACKET_RESEND_SIZE));
    ASSERT_TRUE(d) << describe(d.error());
    EXPECT_EQ(*d, q);
}

TEST(PacketResend, extendedRoundTripAndWireLayout) {
    // The last packet id, 0x01000000, needs 25 bits: standard mode refuses it, extended mode must
    // carry it. The block id has eight different bytes, so a swapped order shows.
    PacketResendRequest q{7, 1, true, 0x0102030405060708ull, 0, 0x01000000};
    std::array<std::uint8_t, 32> buf{};
    ASSERT_EQ(encodePacketResend(q, buf), PACKET_RESEND_EXTENDED_SIZE);
    EXPECT_EQ(buf[1], GVCP_FLAG_EXTENDED_IDS);
    EXPECT_EQ(buf[5], 20);
    EXPECT_EQ(buf[20], 0x01);  // block id 64 at offset 12 of the payload
    EXPECT_EQ(buf[27], 0x08);
    const auto d = decodePacketResend(std::span(buf).first(PACKET_RESEND_EXTENDED_SIZE));
    ASSERT_TRUE(d) << describe(d.error());
    EXPECT_EQ(*d, q);
}

TEST(PacketResend, encoderRefusesWhatTheWireCannotCarry) {
    std::array<std::uint8_t, 32> buf{};
    EXPECT_EQ(encodePacketResend({0, 0, false, 1, 1, 1}, buf), 0u);          // request id 0
    EXPECT_EQ(encodePacketResend({1, 0, false, 0, 1, 1}, buf), 0u);          // block id 0
    EXPECT_EQ(encodePacketResend({1, 0, false, 0x10000, 1, 1}, buf), 0u);    // 17-bit block id
    EXPECT_EQ(encodePacketResend({1, 0, false, 1, 1, 0x1000000}, buf), 0u);  // 25-bit packet id
    EXPECT_EQ(encodePacketResend({1, 0, false, 1, 5, 4}, buf), 0u);          // first after last
    // One byte less than the 20 a standard command needs; the request itself is valid, so the 0
    // can only come from the buffer size.
    std::array<std::uint8_t, 19> small{};
    EXPECT_EQ(encodePacketResend({1, 0, false, 1, 1, 1}, small), 0u);
}

struct ResendMalformedCase {
    const char *name;
    Bytes datagram;
    GvcpError error;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const ResendMalformedCase &c, std::ostream *os) {
    *os << c.name;
}

class PacketResendMalformed : public ::testing::TestWithParam<ResendMalformedCase> {};

TEST_P(PacketResendMalformed, isRefusedWithItsReason) {
    const auto d = decodePacketResend(GetParam().datagram);
    EXPECT_FALSE(d);
    EXPECT_EQ(d.error(), GetParam().error) << describe(d.error());
}

namespace {

// A valid standard command: length 12, request id 1, block id 5, packets 1 to 2. The table's rows
// are made from it.
const Bytes kResend = {0x42, 0x00, 0x00, 0x40, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00,
                       0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};

}  // namespace

// The two length rows differ in what contradicts what. A length of 20 promises 8 + 20 = 28 bytes
// where 20 came, hence LengthBeyondDatagram; the extended flag with length 12 agrees with the
// datagram but not with the 20-byte extended body, hence BadLength.
INSTANTIATE_TEST_SUITE_P(
    Table, PacketResendMalformed,
    ::testing::Values(
        ResendMalformedCase{"headerCut", truncated(kResend, 7), GvcpError::TooShort},
        ResendMalformedCase{"payloadCut", truncated(kResend, 19), GvcpError::LengthBeyondDatagram},
        ResendMalformedCase{"trailingBytes", extended(kResend, 4), GvcpError::BadLength},
        ResendMalformedCase{"badKey", withByte(kResend, 0, 0x43), GvcpError::BadKey},
        ResendMalformedCase{"readRegCommand", withByte(kResend, 3, 0x80), GvcpError::WrongCommand},
        ResendMalformedCase{"requestIdZero", withByte(kResend, 7, 0), GvcpError::ZeroRequestId},
        ResendMalformedCase{"lengthSaysExtended", withByte(kResend, 5, 20), GvcpError::LengthBeyondDatagram},
        ResendMalformedCase{"extendedFlagOnShortBody", withByte(kResend, 1, 0x10), GvcpError::BadLength},
        ResendMalformedCase{"blockZero", withByte(kResend, 11, 0), GvcpError::BadBlockId},
        ResendMalformedCase{"packetIdAbove24Bits", withByte(kResend, 12, 1), GvcpError::BadPacketRange},
        ResendMalformedCase{"firstAfterLast", withByte(kResend, 15, 3), GvcpError::BadPacketRange}),
    [](const auto &info) { return std::string(info.param.name); });
