// GVSP packets: round trips, byte layout, a table of malformed input, the packet layout.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <vector>

#include "byte_edits.h"
#include "protocol/gvsp.h"

using namespace orvyn::protocol;
using orvyn::testing::extended;
using orvyn::testing::truncated;
using orvyn::testing::withByte;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The format is not set here: the same kind of header goes into the leader, payload and trailer
// encoders, and each stamps its own format, which the tests read back after decoding. Both IDs are
// taken at full width even for a standard header, so a test can also hand over IDs that do not
// fit.
GvspHeader ids(std::uint64_t block, std::uint32_t packet, bool extended) {
    GvspHeader h;
    h.extendedIds = extended;
    h.blockId = block;
    h.packetId = packet;
    return h;
}

// The timestamp has eight different bytes and the two offsets differ, so bytes in the wrong order
// or X and Y exchanged make the comparison after a round trip fail.
GvspImageLeader sampleLeader() {
    GvspImageLeader l;
    l.fieldInfo = 0;
    l.timestamp = 0x0102030405060708ull;
    l.pixelFormat = PIXEL_FORMAT_RGB8;
    l.width = 1920;
    l.height = 1200;
    l.offsetX = 4;
    l.offsetY = 8;
    return l;
}

}  // namespace

// The parameter picks the ID form: false for the standard 8-byte header with a 16-bit block ID and
// a 24-bit packet ID, true for the extended 20-byte header with 64 and 32 bits.
class GvspIdMode : public ::testing::TestWithParam<bool> {};

TEST_P(GvspIdMode, leaderRoundTrip) {
    const bool ext = GetParam();
    std::array<std::uint8_t, 64> buf{};
    const auto h = ids(ext ? 0x1122334455667788ull : 0xBEEF, 0, ext);
    const auto n = encodeGvspLeader(h, sampleLeader(), buf);
    // The leader body is 36 bytes, so the whole packet is 8 + 36 = 44 bytes with standard IDs and
    // 20 + 36 = 56 with extended ones.
    ASSERT_EQ(n, (ext ? GVSP_EXTENDED_HEADER_SIZE : GVSP_HEADER_SIZE) + GVSP_IMAGE_LEADER_SIZE);
    // The decoder must see exactly the n bytes written, not the whole 64-byte buffer: a leader
    // with bytes left over is refused as BadLength.
    const auto d = decodeGvsp(std::span(buf).first(n));
    ASSERT_TRUE(d) << describe(d.error());
    EXPECT_EQ(d->header.format, GvspFormat::Leader);
    EXPECT_EQ(d->header.blockId, h.blockId);
    EXPECT_EQ(d->header.packetId, 0u);
    EXPECT_EQ(d->header.extendedIds, ext);
    EXPECT_FALSE(d->header.isResent());
    EXPECT_EQ(d->leader, sampleLeader());
}

TEST_P(GvspIdMode, payloadAndTrailerRoundTripWithResentMark) {
    const bool ext = GetParam();
    const Bytes data = {1, 2, 3, 4, 5, 6, 7};
    std::array<std::uint8_t, 64> buf{};
    // The extended values lie beyond what a standard header can carry: the block ID needs 41 bits
    // and 0x01000000 is the first packet ID past 24 bits. The standard ones sit at the upper edge:
    // 65535 is the largest 16-bit block ID, and 0xFFFFFE is the last payload ID that still leaves
    // one for the trailer.
    auto h = ids(ext ? (1ull << 40) + 5 : 65535, ext ? 0x01000000u : 0xFFFFFEu, ext);
    markResent(h);
    auto n = encodeGvspPayload(h, data, buf);
    ASSERT_EQ(n, (ext ? 20u : 8u) + data.size());
    auto d = decodeGvsp(std::span(buf).first(n));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header.format, GvspFormat::Payload);
    EXPECT_EQ(d->header.blockId, h.blockId);
    EXPECT_EQ(d->header.packetId, h.packetId);
    EXPECT_TRUE(d->header.isResent());
    EXPECT_EQ(Bytes(d->data.begin(), d->data.end()), data);

    // The trailer gets a fresh header instead of h, so the resent mark set above must not show up
    // in it. It overwrites the payload packet in buf, which is why the payload is compared before
    // this point.
    n = encodeGvspTrailer(ids(h.blockId, 7, ext), {1199}, buf);
    ASSERT_EQ(n, (ext ? 20u : 8u) + GVSP_IMAGE_TRAILER_SIZE);
    d = decodeGvsp(std::span(buf).first(n));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->header.format, GvspFormat::Trailer);
    EXPECT_EQ(d->trailer.sizeY, 1199u);
    EXPECT_FALSE(d->header.isResent());
}

TEST_P(GvspIdMode, errorPacketCarriesOnlyTheHeader) {
    const bool ext = GetParam();
    std::array<std::uint8_t, 64> buf{};
    auto h = ids(9, 3, ext);
    // The status is what turns the header into an error packet. Without it the encoder refuses and
    // returns 0, as the last check of this test shows.
    h.status = GVSP_STATUS_PACKET_UNAVAILABLE;
    const auto n = encodeGvspError(h, buf);
    ASSERT_EQ(n, ext ? 20u : 8u);
    const auto d = decodeGvsp(std::span(buf).first(n));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->header.isError());
    EXPECT_EQ(d->header.packetId, 3u);
    EXPECT_TRUE(d->data.empty());
    // Only an error status makes an error packet.
    EXPECT_EQ(encodeGvspError(ids(9, 3, ext), buf), 0u);
}

TEST_P(GvspIdMode, encodersRefuseABufferTooSmall) {
    const bool ext = GetParam();
    const Bytes data(100, 7);
    // One byte short of the 8 + 100 a standard packet needs, and 13 short of the extended 20 +
    // 100. An encoder reports a buffer that is too small by returning 0, so callers must check for
    // 0 before sending.
    std::array<std::uint8_t, 107> small{};
    EXPECT_EQ(encodeGvspPayload(ids(1, 1, ext), data, small), 0u);  // needs 108 (120 extended)
    std::array<std::uint8_t, 120> fits{};
    // The return value is the packet's length, not the buffer's: in the same 120 bytes the
    // extended packet fits exactly, while the standard one reports 108 and leaves 12 unused.
    EXPECT_EQ(encodeGvspPayload(ids(1, 1, ext), data, fits), ext ? 120u : 108u);
    // Again one byte below the standard sizes: a leader takes 44 bytes and a trailer 8 + 8 = 16.
    // The extended forms need 12 more and are refused all the more.
    std::array<std::uint8_t, 43> leaderBuf{};
    EXPECT_EQ(encodeGvspLeader(ids(1, 0, ext), sampleLeader(), leaderBuf), 0u);
    std::array<std::uint8_t, 15> trailerBuf{};
    EXPECT_EQ(encodeGvspTrailer(ids(1, 6, ext), {10}, trailerBuf), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ids, GvspIdMode, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "extended" : "standard"; });

TEST(Gvsp, standardLeaderHasTheWireLayout) {
    std::array<std::uint8_t, 44> buf{};
    ASSERT_EQ(encodeGvspLeader(ids(0x1234, 0, false), sampleLeader(), buf), 44u);
    // These are the first 32 of the 44 bytes, all numbers with the high byte first. The offsets
    // come later in the packet and are covered by the round trip, not here.
    const Bytes expectedStart = {
        0x00, 0x00, 0x12, 0x34, 0x01, 0x00, 0x00, 0x00,   // status, block, format, packet
        0x00, 0x00, 0x00, 0x01,                           // field info, reserved, type
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,   // timestamp
        0x02, 0x18, 0x00, 0x14,                           // RGB8
        0x00, 0x00, 0x07, 0x80, 0x00, 0x00, 0x04, 0xB0};  // 1920 x 1200
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + expectedStart.size()), expectedStart);
}

TEST(Gvsp, extendedHeaderHasTheWireLayout) {
    std::array<std::uint8_t, 32> buf{};
    auto h = ids(0x0102030405060708ull, 0x0A0B0C0D, true);
    markResent(h);
    ASSERT_EQ(encodeGvspPayload(h, Bytes{0xEE}, buf), 21u);
    // Bytes 2 and 3, which hold the block ID in a standard header, carry the resent mark here, and
    // the block ID moves to bytes 8 to 15. Byte 4 is 0x83: bit 0x80 announces extended IDs, and
    // the 3 below it is the payload format. With 4 bytes of packet ID the header ends at 20, and
    // the one data byte makes 21.
    const Bytes expected = {0x00, 0x00, 0x00, 0x01, 0x83, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03,
                            0x04, 0x05, 0x06, 0x07, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0xEE};
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 21), expected);
}

TEST(Gvsp, standardIdsThatDoNotFitAreRefused) {
    std::array<std::uint8_t, 64> buf{};
    // 0x10000 is the first value past 16 bits, and 0x1000000 below the first past 24. Cutting them
    // to size would turn both into ID 0 and put the data into the wrong block or packet, so the
    // encoder returns 0.
    EXPECT_EQ(encodeGvspPayload(ids(0x10000, 1, false), Bytes{1}, buf), 0u);
    EXPECT_EQ(encodeGvspPayload(ids(1, 0x1000000, false), Bytes{1}, buf), 0u);
    EXPECT_EQ(encodeGvspPayload(ids(1, 1, false), Bytes{}, buf), 0u);  // a payload carries data
}

struct MalformedCase {
    const char *name;
    Bytes datagram;
    GvspError error;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MalformedCase &c, std::ostream *os) {
    *os << c.name;
}

class GvspMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(GvspMalformed, isRefusedWithItsReason) {
    const auto &c = GetParam();
    const auto d = decodeGvsp(c.datagram);
    EXPECT_FALSE(d);
    EXPECT_EQ(d.error(), c.error) << describe(d.error());
}

namespace {

Bytes validLeader(bool ext = false) {
    Bytes b(64);
    // The encoder writes into the 64 bytes and its result then shrinks the vector to the packet's
    // true length, 44 or 56 bytes. The table counts its cuts and extensions from that length.
    b.resize(encodeGvspLeader(ids(5, 0, ext), sampleLeader(), b));
    return b;
}
Bytes validTrailer() {
    Bytes b(64);
    b.resize(encodeGvspTrailer(ids(5, 9, false), {10}, b));
    return b;
}

}  // namespace

// TooShort stands for a packet that ends before its kind can be told: 7 of 8 header bytes, 19 of
// 20 extended ones, or 11 bytes of a leader, whose payload type fills bytes 10 and 11. Once the
// kind is known, a wrong size is BadLength, as with 43 or 48 bytes for a 44-byte leader. The two
// leader edits at bytes 10 and 11 therefore change the payload type and leave the length right.
INSTANTIATE_TEST_SUITE_P(
    Table, GvspMalformed,
    ::testing::Values(
        MalformedCase{"empty", {}, GvspError::TooShort},
        MalformedCase{"sevenBytes", {0, 0, 0, 1, 3, 0, 0}, GvspError::TooShort},
        MalformedCase{"extendedHeaderCut", truncated(validLeader(true), 19), GvspError::TooShort},
        MalformedCase{"payloadWithoutData", {0, 0, 0, 1, 3, 0, 0, 1}, GvspError::BadLength},
        MalformedCase{"allInFormat", {0, 0, 0, 1, 4, 0, 0, 0, 1, 2, 3, 4}, GvspError::UnsupportedFormat},
        MalformedCase{"formatZero", {0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}, GvspError::UnsupportedFormat},
        MalformedCase{"h264Format", {0, 0, 0, 1, 5, 0, 0, 1, 1, 2, 3, 4}, GvspError::UnsupportedFormat},
        MalformedCase{"leaderCut", truncated(validLeader(), 43), GvspError::BadLength},
        MalformedCase{"leaderTypeOnlyHalf", truncated(validLeader(), 11), GvspError::TooShort},
        MalformedCase{"leaderTooLong", extended(validLeader(), 4), GvspError::BadLength},
        MalformedCase{"leaderRawData", withByte(validLeader(), 11, 0x02), GvspError::UnsupportedPayloadType},
        MalformedCase{"leaderWithChunks", withByte(validLeader(), 10, 0x40),
                      GvspError::UnsupportedPayloadType},
        MalformedCase{"extendedLeaderCut", truncated(validLeader(true), 55), GvspError::BadLength},
        MalformedCase{"trailerCut", truncated(validTrailer(), 15), GvspError::BadLength},
        MalformedCase{"trailerTooLong", extended(validTrailer(), 8), GvspError::BadLength},
        MalformedCase{"trailerJpeg", withByte(validTrailer(), 11, 0x06), GvspError::UnsupportedPayloadType}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GvspLayout, splitsAsTheCameraSendsIt) {
    // 640 x 480 Mono8 at SCPS 1500: 1464 bytes a packet, 210 packets, the last 1224.
    const auto l = makeGvspLayout(640, 480, 0x01080001, 1500);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->payloadSize, 307200u);
    EXPECT_EQ(l->bytesPerPacket, 1464u);
    EXPECT_EQ(l->packetCount, 210u);
    // Packet ID 0 is the leader, payload IDs run from 1 to packetCount, and the trailer takes the
    // next one.
    EXPECT_EQ(l->trailerPacketId(), 211u);
    EXPECT_EQ(l->range(1).offset, 0u);
    EXPECT_EQ(l->range(2).offset, 1464u);
    EXPECT_EQ(l->range(210).offset, 209u * 1464u);
    EXPECT_EQ(l->range(210).size, 1224u);
    // The leader's and trailer's IDs are valid to ask for and give an empty range, since neither
    // packet carries pixels.
    EXPECT_EQ(l->range(0).size, 0u);
    EXPECT_EQ(l->range(211).size, 0u);
}

struct LayoutCase {
    const char *name;
    std::uint32_t width, height, packetSize;
    bool extended;
    std::uint32_t packets;
    std::size_t lastSize;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const LayoutCase &c, std::ostream *os) {
    *os << c.name;
}

class GvspLayoutEdges : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(GvspLayoutEdges, countsPacketsAndTheLastSize) {
    const auto &c = GetParam();
    const auto l = makeGvspLayout(c.width, c.height, PIXEL_FORMAT_RGB8, c.packetSize, c.extended);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->packetCount, c.packets);
    EXPECT_EQ(l->range(c.packets).size, c.lastSize);
    // Packets tile the image exactly: each starts where the one before ended.
    std::size_t next = 0;
    for (std::uint32_t k = 1; k <= l->packetCount; ++k) {
        EXPECT_EQ(l->range(k).offset, next);
        // Every packet but the last must be full, because a packet's place follows from its ID
        // alone. The last one holds the rest and is checked above against lastSize.
        if (k < l->packetCount) {
            EXPECT_EQ(l->range(k).size, l->bytesPerPacket);
        }
        next += l->range(k).size;
    }
    EXPECT_EQ(next, l->payloadSize);
}

// The data size per packet is the packet size less 36, or less 48 with extended IDs. With 999
// bytes, three packets carry 2997 of the 3000 and a fourth the last 3; with 1001, two carry 2002
// and the third 998.
INSTANTIATE_TEST_SUITE_P(Table, GvspLayoutEdges,
                         ::testing::Values(
                             // 100 x 10 RGB8 = 3000 bytes.
                             LayoutCase{"exactMultiple", 100, 10, 36 + 1000, false, 3, 1000},
                             LayoutCase{"oneByteOver", 100, 10, 36 + 999, false, 4, 3},
                             LayoutCase{"oneByteUnder", 100, 10, 36 + 1001, false, 3, 998},
                             LayoutCase{"tinyFrameOnePacket", 1, 1, 8192, false, 1, 3},
                             LayoutCase{"oneDataByteAPacket", 1, 2, 37, false, 6, 1},
                             LayoutCase{"extendedIdsTakeTwelveMore", 100, 10, 48 + 1000, true, 3, 1000},
                             LayoutCase{"largestPacket", 1920, 1200, 65535, false, 106,
                                        6912000 - 105 * 65499}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(GvspLayout, refusesWhatCannotBeSent) {
    EXPECT_FALSE(makeGvspLayout(0, 10, PIXEL_FORMAT_RGB8, 1500));
    EXPECT_FALSE(makeGvspLayout(10, 0, PIXEL_FORMAT_RGB8, 1500));
    EXPECT_FALSE(makeGvspLayout(10, 10, PIXEL_FORMAT_RGB8, 36));        // no room for data
    EXPECT_FALSE(makeGvspLayout(10, 10, PIXEL_FORMAT_RGB8, 48, true));  // the same with extended IDs
    EXPECT_FALSE(makeGvspLayout(10, 10, PIXEL_FORMAT_RGB8, 65536));     // SCPS holds 16 bits
    EXPECT_FALSE(makeGvspLayout(3, 1, 0x010A0046, 1500));               // 30 bits of Mono10p
    EXPECT_TRUE(makeGvspLayout(4, 1, 0x010A0046, 1500));                // 40 bits: 5 bytes
    EXPECT_FALSE(makeGvspLayout(10, 10, 0, 1500));                      // no bits per pixel
    // 24-bit packet ids: 0xFFFFFF - 1 payload packets at most, the trailer takes the next id.
    EXPECT_FALSE(makeGvspLayout(0xFFFFFF, 1, 0x01080001, 37));
    // A packet size of 37 leaves one data byte, so this image takes 0xFFFFFE packets and the
    // trailer gets 0xFFFFFF, the last 24-bit ID. One pixel more is refused above but accepted
    // below, where 49 also leaves one byte and packet IDs have 32 bits.
    EXPECT_TRUE(makeGvspLayout(0xFFFFFE, 1, 0x01080001, 37));
    EXPECT_TRUE(makeGvspLayout(0xFFFFFF, 1, 0x01080001, 49, true));
}
// A datagram read in two pieces (header apart, data elsewhere) gives what the whole gives for a payload
// packet split right after its header, and nothing otherwise, so a receiver falls back to the whole.
TEST(GvspPieces, payloadSplitAfterItsHeaderReadsAsTheWhole) {
    struct Case {
        const char *name;
        Bytes datagram;
        bool payload;  // a payload packet with data: the pieces read it
    };
    std::array<std::uint8_t, 128> buf{};
    // Each case gets its own copy of the packet, since every encoder call overwrites buf.
    auto encoded = [&](std::size_t n) {
        return Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    };
    const Bytes data = {9, 8, 7, 6, 5};
    std::vector<Case> cases;
    for (bool ext : {false, true}) {
        // One header is changed step by step, so the order counts: plain payload first, then
        // marked as resent, and the error status last, after the payload, leader and trailer are
        // encoded.
        auto h = ids(ext ? 77 : 7, 3, ext);
        cases.push_back(
            {ext ? "payloadExtended" : "payload", encoded(encodeGvspPayload(h, data, buf)), true});
        markResent(h);
        cases.push_back({ext ? "resentExtended" : "resent", encoded(encodeGvspPayload(h, data, buf)), true});
        cases.push_back(
            {ext ? "leaderExtended" : "leader", encoded(encodeGvspLeader(h, sampleLeader(), buf)), false});
        cases.push_back(
            {ext ? "trailerExtended" : "trailer", encoded(encodeGvspTrailer(h, {4}, buf)), false});
        h.status = GVSP_STATUS_PACKET_UNAVAILABLE;
        cases.push_back({ext ? "errorExtended" : "error", encoded(encodeGvspError(h, buf)), false});
    }
    // The first case is the standard payload packet. Byte 4 holds its format, and 0x07 leaves bit
    // 0x80 clear, so the header still reads as 8 bytes.
    Bytes unknownFormat = cases[0].datagram;
    unknownFormat[4] = 0x07;
    cases.push_back({"unknownFormat", unknownFormat, false});

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t header = (c.datagram[4] & 0x80) ? GVSP_EXTENDED_HEADER_SIZE : GVSP_HEADER_SIZE;
        for (std::size_t split = 0; split <= c.datagram.size(); ++split) {
            const std::span<const std::uint8_t> all(c.datagram);
            const auto pieces = decodeGvspPayloadPieces(all.first(split), all.subspan(split));
            // Of all splits, including an empty first or second piece, one is accepted: for the
            // 13-byte standard payload packet that is 8, for the extended one 20.
            const bool expected = c.payload && split == header && split < c.datagram.size();
            ASSERT_EQ(pieces.has_value(), expected) << "split at " << split;
            if (!pieces) continue;
            const auto whole = decodeGvsp(all);
            ASSERT_TRUE(whole);
            EXPECT_EQ(pieces->header.blockId, whole->header.blockId);
            EXPECT_EQ(pieces->header.packetId, whole->header.packetId);
            EXPECT_EQ(pieces->header.status, whole->header.status);
            EXPECT_EQ(pieces->header.flags, whole->header.flags);
            EXPECT_EQ(pieces->header.extendedIds, whole->header.extendedIds);
            EXPECT_EQ(pieces->header.isResent(), whole->header.isResent());
            // Equal pointers show that the data is a view into the second piece and not a copy, so
            // payload bytes can stay where they were received.
            EXPECT_EQ(pieces->data.data(), all.data() + split);
            EXPECT_EQ(Bytes(pieces->data.begin(), pieces->data.end()), data);
        }
    }
}
