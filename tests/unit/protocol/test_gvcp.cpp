// GVCP codec tests: round trips of every command and ack, and a table of malformed datagrams.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <vector>

#include "protocol/gvcp.h"
#include "protocol/gvcp_discovery.h"
#include "protocol/gvcp_firmware.h"

using namespace orvyn::protocol;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the first `n` bytes of `buf`, where `n` is what an encoder returned, so later decoding
// sees the exact datagram size and not the zeros behind it. `n` must not exceed GVCP_MAX_DATAGRAM;
// an `n` of 0 gives an empty vector.
Bytes encoded(std::size_t n, const std::array<std::uint8_t, GVCP_MAX_DATAGRAM> &buf) {
    return Bytes(buf.begin(), buf.begin() + static_cast<long>(n));
}

// Decodes in the two steps the codec requires: the header first, then the body, whose decoder
// takes that parsed header. It uses EXPECT because gtest's ASSERT macros return without a value
// and so can't be used in a function that returns one. It is meant for well-formed datagrams; the
// malformed ones go through GvcpMalformed, which stops at the failing step.
GvcpCommand decodeCommand(const Bytes &datagram) {
    auto header = parseCommandHeader(datagram);
    EXPECT_TRUE(header) << describe(header.error());
    auto body = decodeCommandBody(*header, datagram);
    EXPECT_TRUE(body) << describe(body.error());
    return GvcpCommand{*header, *body};
}

}  // namespace

TEST(GvcpCommands, readRegRoundTripKeepsOrderAndHeader) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    // The addresses are deliberately out of ascending order (0xA000 comes before 0x0D18), so an
    // encoder or decoder that sorted them would fail the final comparison.
    const std::array<std::uint32_t, 3> addresses{0x0A00, 0xA000, 0x0D18};
    auto n = encodeReadRegCmd(0x1234, addresses, buf);
    // An 8-byte header plus three 4-byte addresses, 20 bytes in all.
    ASSERT_EQ(n, 8u + 12u);
    Bytes d = encoded(n, buf);
    // Checks raw bytes because a round trip alone would also pass if encoder and decoder shared
    // the same wrong layout. The header holds the key 0x42, the flags, then the command, payload
    // length and request id as big-endian 16-bit fields. Request id 0x1234 has two different
    // bytes, so a swapped order shows.
    EXPECT_EQ(d[0], 0x42);
    EXPECT_EQ(d[1], 0x01);
    EXPECT_EQ(d[2], 0x00);
    EXPECT_EQ(d[3], 0x80);
    EXPECT_EQ(d[5], 12);
    EXPECT_EQ(d[6], 0x12);
    EXPECT_EQ(d[7], 0x34);
    auto cmd = decodeCommand(d);
    EXPECT_EQ(cmd.header.reqId, 0x1234);
    ASSERT_TRUE(std::holds_alternative<ReadRegCommand>(cmd.body));
    auto got = std::get<ReadRegCommand>(cmd.body).addresses;
    EXPECT_EQ(got, std::vector<std::uint32_t>(addresses.begin(), addresses.end()));
}

TEST(GvcpCommands, writeRegRoundTrip) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    const std::array<RegisterWrite, 2> writes{{{0x0A00, 2}, {0xA010, 0xEFFF0A01}}};
    auto n = encodeWriteRegCmd(7, writes, buf);
    // Each write takes 8 bytes, a 4-byte address followed by a 4-byte value, so two writes add 16
    // to the header.
    ASSERT_EQ(n, 8u + 16u);
    auto cmd = decodeCommand(encoded(n, buf));
    ASSERT_TRUE(std::holds_alternative<WriteRegCommand>(cmd.body));
    auto got = std::get<WriteRegCommand>(cmd.body).writes;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], writes[0]);
    EXPECT_EQ(got[1], writes[1]);
}

TEST(GvcpCommands, readMemRoundTripPutsCountInBytesSixAndSeven) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    auto n = encodeReadMemCmd(9, 0x0048, 32, buf);
    ASSERT_EQ(n, 16u);
    Bytes d = encoded(n, buf);
    // The six and seven in the test name count from the start of the payload, hence the 8 added
    // for the header: the count 32 ends up in datagram bytes 14 and 15, high byte first.
    EXPECT_EQ(d[8 + 6], 0);
    EXPECT_EQ(d[8 + 7], 32);
    auto cmd = decodeCommand(d);
    ASSERT_TRUE(std::holds_alternative<ReadMemCommand>(cmd.body));
    EXPECT_EQ(std::get<ReadMemCommand>(cmd.body).address, 0x0048u);
    EXPECT_EQ(std::get<ReadMemCommand>(cmd.body).count, 32u);
}

TEST(GvcpCommands, writeMemRoundTripCarriesData) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    // 536 is the largest block one WriteMem can carry: 8 bytes of header, 4 of address and 536 of
    // data fill GVCP_MAX_DATAGRAM exactly, as the ASSERT below demands.
    Bytes data(536);
    // 7 is odd, so the cast to a byte runs through 256 different values before repeating, and data
    // shifted by a few bytes can't compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    auto n = encodeWriteMemCmd(10, 0x00100000, data, buf);
    ASSERT_EQ(n, GVCP_MAX_DATAGRAM);
    Bytes d = encoded(n, buf);
    auto cmd = decodeCommand(d);
    ASSERT_TRUE(std::holds_alternative<WriteMemCommand>(cmd.body));
    const auto &wm = std::get<WriteMemCommand>(cmd.body);
    EXPECT_EQ(wm.address, 0x00100000u);
    EXPECT_EQ(Bytes(wm.data.begin(), wm.data.end()), data);
}

// An encoder reports refusal by returning 0, which can't be mistaken for a length because even a
// command without payload takes 8 bytes.
TEST(GvcpCommands, encodersRefuseWhatOneDatagramCannotCarry) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    std::vector<std::uint32_t> tooMany(GVCP_MAX_READREG + 1, 0);
    EXPECT_EQ(encodeReadRegCmd(1, tooMany, buf), 0u);
    EXPECT_EQ(encodeReadRegCmd(1, {}, buf), 0u);
    EXPECT_EQ(encodeReadMemCmd(1, 0, 537, buf), 0u);
    // 6 is far below the limit, so only the rule that counts are multiples of four can refuse it.
    // The 6 bytes of `odd` put the same rule to WriteMem.
    EXPECT_EQ(encodeReadMemCmd(1, 0, 6, buf), 0u);
    Bytes odd(6);
    EXPECT_EQ(encodeWriteMemCmd(1, 0, odd, buf), 0u);
    // One register needs 8 + 4 = 12 bytes. Ten hold the header but not the address, so the encoder
    // has to check the whole length against the buffer it was given.
    std::array<std::uint8_t, 10> small{};
    const std::array<std::uint32_t, 1> one{0};
    EXPECT_EQ(encodeReadRegCmd(1, one, small), 0u);
}

TEST(GvcpCommands, discoveryAllowsBroadcastAck) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    auto n = encodeDiscoveryCmd(0xFFFF, buf);
    ASSERT_EQ(n, 8u);
    Bytes d = encoded(n, buf);
    // 0x11 combines the acknowledge-required bit 0x01, which the ReadReg command also sets, with
    // 0x10, which allows the device to broadcast its answer.
    EXPECT_EQ(d[1], 0x11);
    auto cmd = decodeCommand(d);
    EXPECT_TRUE(std::holds_alternative<DiscoveryCommand>(cmd.body));
}

TEST(GvcpAcks, readRegAckRoundTrip) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    const std::array<std::uint32_t, 2> values{0xDEADBEEF, 3};
    auto n = encodeReadRegAck(77, values, buf);
    Bytes d1 = encoded(n, buf);
    auto ack = decodeAck(d1);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header.status, 0);
    // `ackMatches` takes the code of the command that was sent, not the ack's own code. Both code
    // and request id must agree, so an answer to an earlier request or to another command is not
    // taken for this one; the two checks below change one of them at a time.
    EXPECT_TRUE(ackMatches(ack->header, static_cast<std::uint16_t>(GvcpCode::ReadRegCmd), 77));
    EXPECT_FALSE(ackMatches(ack->header, static_cast<std::uint16_t>(GvcpCode::ReadRegCmd), 78));
    EXPECT_FALSE(ackMatches(ack->header, static_cast<std::uint16_t>(GvcpCode::WriteRegCmd), 77));
    auto got = decodeReadRegAck(*ack, 2);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], 0xDEADBEEFu);
    EXPECT_EQ((*got)[1], 3u);
    // The caller says how many registers it asked for, and an ack holding two values is refused
    // when three were expected, not returned short.
    EXPECT_FALSE(decodeReadRegAck(*ack, 3));
}

TEST(GvcpAcks, writeAcksCarryIndexAndStatus) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    auto n = encodeWriteRegAck(5, GvcpStatus::AccessDenied, 0, buf);
    Bytes d = encoded(n, buf);
    // An ack starts with its status where a command has key and flags: AccessDenied is 0x8006,
    // high byte first. The ack code is the command's plus one, 0x82 giving 0x83.
    EXPECT_EQ(d[0], 0x80);
    EXPECT_EQ(d[1], 0x06);
    EXPECT_EQ(d[3], 0x83);
    auto ack = decodeAck(d);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header.status, 0x8006);
    // The index stays readable although the status reports an error.
    auto index = decodeWriteAckIndex(*ack);
    ASSERT_TRUE(index);
    EXPECT_EQ(*index, 0);

    // 512 is 0x0200, so an index decoded from its low byte alone would come out as 0.
    n = encodeWriteMemAck(6, GvcpStatus::Success, 512, buf);
    Bytes d2 = encoded(n, buf);
    ack = decodeAck(d2);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header.ack, 0x0087);
    EXPECT_EQ(*decodeWriteAckIndex(*ack), 512);
}

TEST(GvcpAcks, readMemAckChecksEchoedAddressAndCount) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
    auto n = encodeReadMemAck(3, 0x0068, data, buf);
    Bytes d3 = encoded(n, buf);
    auto ack = decodeAck(d3);
    ASSERT_TRUE(ack);
    auto got = decodeReadMemAck(*ack, 0x0068, 8);
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->begin(), got->end()), data);
    // Each refusal changes one argument and keeps the other right: first the address, then the
    // count, where 12 is a valid multiple of four but the ack carries only 8 bytes.
    EXPECT_FALSE(decodeReadMemAck(*ack, 0x006C, 8));
    EXPECT_FALSE(decodeReadMemAck(*ack, 0x0068, 12));
}

TEST(GvcpAcks, errorAckHasNoPayload) {
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    // 0x0099 is a command the codec doesn't know, yet `ackCodeFor` still yields 0x009A, so an
    // unknown command can be answered with its own ack code.
    auto n = encodeAckHeaderOnly(4, ackCodeFor(0x0099), GvcpStatus::NotImplemented, buf);
    ASSERT_EQ(n, 8u);
    Bytes d4 = encoded(n, buf);
    auto ack = decodeAck(d4);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header.ack, 0x009A);
    EXPECT_EQ(ack->header.status, 0x8001);
    EXPECT_TRUE(ack->payload.empty());
}

TEST(GvcpDiscovery, payloadRoundTripAndOffsets) {
    DiscoveryInfo info;
    info.mac = {0x02, 0x00, 0x00, 0x00, 0x03, 0xE9};
    info.ipConfigOptions = 0x7;
    info.ipConfigCurrent = 0x5;
    info.currentIp = 0x7F000005;
    info.subnetMask = 0xFF000000;
    info.manufacturerName = "Orvyn";
    // Longer than the 32-byte field, so encoding cuts it. `expected` below therefore differs from
    // `info` in this one string.
    info.modelName = "a model name that is longer than thirty-two bytes";
    info.deviceVersion = "2.3";
    info.serialNumber = "0123456789abcdef";  // exactly 16: no NUL
    info.userName = "cam";
    std::array<std::uint8_t, DISCOVERY_PAYLOAD_SIZE> payload{};
    encodeDiscoveryInfo(info, payload);
    EXPECT_EQ(payload[10], 0x02);
    EXPECT_EQ(payload[15], 0xE9);
    EXPECT_EQ(payload[36], 0x7F);
    EXPECT_EQ(payload[39], 0x05);
    EXPECT_EQ(payload[72], 'O');
    // The serial number's field runs from 216 to 231 and the user name starts at 232. With all 16
    // bytes in use there is no terminator between them, so the decoder must stop at the field's
    // end or it would append "cam".
    EXPECT_EQ(payload[216], '0');
    EXPECT_EQ(payload[232], 'c');
    auto got = decodeDiscoveryInfo(payload);
    ASSERT_TRUE(got);
    DiscoveryInfo expected = info;
    expected.modelName = info.modelName.substr(0, 32);
    EXPECT_EQ(*got, expected);
    // One byte short of the 248-byte payload is enough to be refused.
    EXPECT_FALSE(decodeDiscoveryInfo(std::span(payload).first(247)));
}

TEST(GvcpDiscovery, ackCarriesWholeBootstrapImage) {
    std::array<std::uint8_t, DISCOVERY_PAYLOAD_SIZE> payload{};
    payload[0] = 0;
    payload[1] = 2;
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    auto n = encodeDiscoveryAck(0xFFFF, payload, buf);
    ASSERT_EQ(n, 8u + 248u);
    Bytes d5 = encoded(n, buf);
    auto ack = decodeAck(d5);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header.ack, 0x0003);
    EXPECT_EQ(ack->payload.size(), 248u);
    // The payload must be the full 248 bytes; the encoder refuses a shorter one and does not pad
    // it.
    EXPECT_EQ(encodeDiscoveryAck(1, std::span(payload).first(200), buf), 0u);
}

// ---- Malformed datagrams: each must be rejected, with the reason the camera answers. ----
struct MalformedCase {
    // Also becomes part of the gtest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    std::vector<std::uint8_t> datagram;
    // Expected from `parseCommandHeader` when `headerFails` is set, otherwise from
    // `decodeCommandBody`.
    GvcpError error;
    bool headerFails;  // rejected by the header check already
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MalformedCase &c, std::ostream *os) {
    *os << c.name;
}

class GvcpMalformed : public ::testing::TestWithParam<MalformedCase> {};

// Besides the error itself, this pins down which stage finds it: a body case must first pass the
// header check, so moving a check from one stage to the other fails here.
TEST_P(GvcpMalformed, isRejectedWithoutReadingPastTheDatagram) {
    const auto &c = GetParam();
    // A copy on the heap of exactly the datagram's size, so a read past it shows under ASan.
    std::vector<std::uint8_t> exact(c.datagram);
    auto header = parseCommandHeader(exact);
    if (c.headerFails) {
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error(), c.error);
        return;
    }
    ASSERT_TRUE(header) << describe(header.error());
    auto body = decodeCommandBody(*header, exact);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), c.error);
}

// Each row is aimed at one rule and keeps the fields checked before it valid. lengthBeyondDatagram
// announces 8 payload bytes but brings 4. writeRegHalfPair has a length of 4, fine for the header
// but half of an 8-byte address and value pair. readMemCountTooLarge asks for 0x021C = 540 bytes,
// a multiple of four above the 536 limit, so it yields TooMany and not BadAlignment.
INSTANTIATE_TEST_SUITE_P(
    Table, GvcpMalformed,
    ::testing::Values(
        MalformedCase{"empty", {}, GvcpError::TooShort, true},
        MalformedCase{"sevenBytes", {0x42, 1, 0, 0x80, 0, 0, 0}, GvcpError::TooShort, true},
        MalformedCase{"wrongKey", {0x43, 1, 0, 0x80, 0, 4, 0, 1, 0, 0, 0, 0}, GvcpError::BadKey, true},
        MalformedCase{"lengthBeyondDatagram",
                      {0x42, 1, 0, 0x80, 0, 8, 0, 1, 0, 0, 0, 0},
                      GvcpError::LengthBeyondDatagram,
                      true},
        MalformedCase{
            "lengthNotMultipleOf4", {0x42, 1, 0, 0x80, 0, 2, 0, 1, 0, 0}, GvcpError::BadLength, true},
        MalformedCase{"readRegEmpty", {0x42, 1, 0, 0x80, 0, 0, 0, 1}, GvcpError::Empty, false},
        MalformedCase{"readRegUnaligned",
                      {0x42, 1, 0, 0x80, 0, 4, 0, 1, 0, 0, 0x0A, 0x02},
                      GvcpError::BadAlignment,
                      false},
        MalformedCase{
            "writeRegHalfPair", {0x42, 1, 0, 0x82, 0, 4, 0, 1, 0, 0, 0x0A, 0}, GvcpError::BadLength, false},
        MalformedCase{"readMemCountNotMultipleOf4",
                      {0x42, 1, 0, 0x84, 0, 8, 0, 1, 0, 0, 0, 0x48, 0, 0, 0, 6},
                      GvcpError::BadAlignment,
                      false},
        MalformedCase{"readMemCountTooLarge",
                      {0x42, 1, 0, 0x84, 0, 8, 0, 1, 0, 0, 0, 0x48, 0, 0, 0x02, 0x1C},
                      GvcpError::TooMany,
                      false},
        MalformedCase{"readMemZeroCount",
                      {0x42, 1, 0, 0x84, 0, 8, 0, 1, 0, 0, 0, 0x48, 0, 0, 0, 0},
                      GvcpError::Empty,
                      false},
        MalformedCase{"readMemShortPayload",
                      {0x42, 1, 0, 0x84, 0, 4, 0, 1, 0, 0, 0, 0x48},
                      GvcpError::BadLength,
                      false},
        MalformedCase{
            "writeMemNoData", {0x42, 1, 0, 0x86, 0, 4, 0, 1, 0, 0, 0, 0x48}, GvcpError::Empty, false},
        MalformedCase{"writeMemUnaligned",
                      {0x42, 1, 0, 0x86, 0, 8, 0, 1, 0, 0, 0, 0x49, 1, 2, 3, 4},
                      GvcpError::BadAlignment,
                      false},
        MalformedCase{"discoveryWithPayload",
                      {0x42, 0x11, 0, 0x02, 0, 4, 0, 1, 0, 0, 0, 0},
                      GvcpError::BadLength,
                      false},
        MalformedCase{"unknownCommand", {0x42, 1, 0, 0x99, 0, 0, 0, 1}, GvcpError::UnknownCommand, false},
        MalformedCase{
            "forceIpNotImplemented", {0x42, 1, 0, 0x04, 0, 0, 0, 1}, GvcpError::UnknownCommand, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GvcpMalformedTooBig, payloadLargerThanGvcpAllowsIsRejected) {
    // The vector really holds the 544 bytes that the length field announces (0x0220), and 544 is a
    // multiple of four. Neither LengthBeyondDatagram nor BadLength applies, which leaves the size
    // limit as the reason.
    std::vector<std::uint8_t> d(8 + 544, 0);
    d[0] = 0x42;
    d[3] = 0x80;
    d[4] = 0x02;
    d[5] = 0x20;  // 544
    auto header = parseCommandHeader(d);
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error(), GvcpError::TooMany);
}

TEST(GvcpMalformedAcks, ackLengthBeyondDatagramIsRejected) {
    // Acks have no key byte to check; the first two bytes are the status, here 0. The length says
    // 8 while 4 bytes follow. The second datagram, at 6 bytes, ends inside the header.
    std::vector<std::uint8_t> d{0, 0, 0, 0x81, 0, 8, 0, 1, 0, 0, 0, 0};
    auto ack = decodeAck(d);
    ASSERT_FALSE(ack);
    EXPECT_EQ(ack.error(), GvcpError::LengthBeyondDatagram);
    EXPECT_FALSE(decodeAck(std::vector<std::uint8_t>{0, 0, 0, 0x81, 0, 0}));
}

TEST(GvcpStatusMapping, unknownCommandIsNotImplementedAndAlignmentIsBadAlignment) {
    EXPECT_EQ(statusFor(GvcpError::UnknownCommand), GvcpStatus::NotImplemented);
    EXPECT_EQ(statusFor(GvcpError::BadAlignment), GvcpStatus::BadAlignment);
    EXPECT_EQ(statusFor(GvcpError::TooMany), GvcpStatus::InvalidParameter);
}

TEST(GvcpFirmware, imageRoundTripAndDamageDetected) {
    auto image = buildFirmwareImage(FIRMWARE_VERSION_CURRENT, 1001);
    EXPECT_EQ(image.size() % 4, 0u);
    auto version = checkFirmwareImage(image);
    ASSERT_TRUE(version);
    EXPECT_EQ(*version, FIRMWARE_VERSION_CURRENT);
    auto damaged = image;
    // Flips a single bit in the body, well behind the header, so the check has to cover the
    // contents and not just the header fields.
    damaged[FIRMWARE_HEADER_SIZE + 500] ^= 0x10;
    EXPECT_FALSE(checkFirmwareImage(damaged));
    // Cutting 8 bytes keeps the size a multiple of four, so the loss must be noticed by more than
    // an alignment check.
    EXPECT_FALSE(checkFirmwareImage(std::span(image).first(image.size() - 8)));
    EXPECT_FALSE(checkFirmwareImage(std::span(image).first(3)));
}

TEST(GvcpFirmware, crc32MatchesKnownValue) {
    const std::string s = "123456789";
    // 0xCBF43926 is the published check value of the common CRC-32 for these nine ASCII digits, so
    // the function is tested against the standard and not only against itself.
    EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t *>(s.data()), s.size())), 0xCBF43926u);
}
