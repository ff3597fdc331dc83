// The one IPv4 module: dotted-quad text both ways, the multicast and loopback ranges, and the 4-byte
// form of the C API.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>

#include "net/ipv4.h"

using namespace orvyn::net;

namespace {

struct ParseCase {
    const char *text;
    std::optional<std::uint32_t> value;
};

// GoogleTest calls this to print a failing case; the quotes make a leading or trailing space and
// the empty text visible.
void PrintTo(const ParseCase &c, std::ostream *os) {
    *os << '"' << c.text << '"';
}

class Ipv4Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Ipv4Parse, givesTheValueOfADottedQuadAndNothingElse) {
    const ParseCase &c = GetParam();
    EXPECT_EQ(parseIpv4(c.text), c.value);
}

// Refusals include a wrong number of octets, an empty octet, 256, a four-digit octet, a sign, hex
// and surrounding spaces: the whole text must match, not just a prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, Ipv4Parse,
    ::testing::Values(ParseCase{"127.0.0.1", 0x7F000001u}, ParseCase{"0.0.0.0", 0u},
                      ParseCase{"255.255.255.255", 0xFFFFFFFFu}, ParseCase{"239.255.10.1", 0xEFFF0A01u},
                      ParseCase{"10.77.1.2", 0x0A4D0102u}, ParseCase{"", std::nullopt},
                      ParseCase{"1.2.3", std::nullopt}, ParseCase{"1.2.3.4.5", std::nullopt},
                      ParseCase{"256.1.1.1", std::nullopt}, ParseCase{"1.2.3.4 ", std::nullopt},
                      ParseCase{" 1.2.3.4", std::nullopt}, ParseCase{"1..3.4", std::nullopt},
                      ParseCase{"1.2.3.", std::nullopt}, ParseCase{"-1.2.3.4", std::nullopt},
                      ParseCase{"1.2.3.0004", std::nullopt}, ParseCase{"0x7f.0.0.1", std::nullopt},
                      ParseCase{"a.b.c.d", std::nullopt}, ParseCase{"1,2,3,4", std::nullopt}));

TEST(Ipv4, formatsWhatItParsesBack) {
    for (std::uint32_t a : {0u, 0x7F000001u, 0xEFFF0A01u, 0xFFFFFFFFu, 0x0A000102u, 0x01020304u}) {
        const std::string text = formatIpv4(a);
        EXPECT_EQ(parseIpv4(text), a) << text;
    }
    // The round trip alone would miss a spelling the parser also accepts, so the exact text is
    // pinned here.
    EXPECT_EQ(formatIpv4(0x0A000102u), "10.0.1.2") << "no leading zeros";
    EXPECT_EQ(formatIpv4(0xE0000001u), "224.0.0.1");
}

TEST(Ipv4, multicastIsTheRange224To239) {
    EXPECT_FALSE(isMulticast(0xDFFFFFFFu));  // 223.255.255.255
    EXPECT_TRUE(isMulticast(0xE0000000u));   // 224.0.0.0
    EXPECT_TRUE(isMulticast(0xEFFF0A01u));
    EXPECT_TRUE(isMulticast(0xEFFFFFFFu));   // 239.255.255.255
    EXPECT_FALSE(isMulticast(0xF0000000u));  // 240.0.0.0
    EXPECT_FALSE(isMulticast(0x7F000001u));
}

TEST(Ipv4, aGroupIsTheRange224001To239) {
    EXPECT_FALSE(isMulticastGroup(0xE0000000u));  // 224.0.0.0: the base address, joined by nobody
    EXPECT_TRUE(isMulticastGroup(0xE0000001u));   // 224.0.0.1
    EXPECT_TRUE(isMulticastGroup(0xEFFFFFFFu));   // 239.255.255.255
    EXPECT_FALSE(isMulticastGroup(0xF0000000u));
    EXPECT_FALSE(isMulticastGroup(0xDFFFFFFFu));
}

// The top byte alone decides: 0x7F is loopback whatever follows, while its neighbours 0x7E and
// 0x80 are not.
TEST(Ipv4, loopbackIsThe127Network) {
    EXPECT_TRUE(isLoopback(0x7F000001u));
    EXPECT_TRUE(isLoopback(0x7FFFFFFFu));
    EXPECT_FALSE(isLoopback(0x80000001u));
    EXPECT_FALSE(isLoopback(0x7E000001u));
    EXPECT_FALSE(isLoopback(0x0A4D0001u));
}

TEST(Ipv4, bytesCarryTheFirstOctetFirst) {
    std::uint8_t bytes[4] = {};
    ipv4ToBytes(0xC0A80A01u, bytes);
    // Wrapped in std::array to compare contents, since built-in arrays would compare as pointers;
    // the outer parentheses keep the macro from splitting at the commas.
    EXPECT_EQ((std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}),
              (std::array<std::uint8_t, 4>{192, 168, 10, 1}));
    EXPECT_EQ(ipv4FromBytes(bytes), 0xC0A80A01u);
    const std::uint8_t group[4] = {239, 1, 2, 3};
    EXPECT_EQ(formatIpv4(ipv4FromBytes(group)), "239.1.2.3");
}

}  // namespace
