// ORVYN_INTERFACE: parsing an address, an interface name, a comma list or `all`, and matching the
// selection against a host's interfaces (given as a table, so no real interface is needed).
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "lib/interface_selection.h"
#include "lib/settings.h"

using namespace orvyn::camera;
using orvyn::net::InterfaceAddress;

namespace {

// Text that does not parse is reported as a test failure and becomes 0, so the caller goes on
// instead of reading an empty optional. kHost calls this while it is being initialised, before
// main runs.
std::uint32_t ip(const char *text) {
    auto v = orvyn::net::parseIpv4(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(0);
}

// An entry holds either an address or a name. These two helpers leave the other half empty, so
// that expected entries compare equal to parsed ones.
InterfaceSelection::Entry address(const char *text) {
    return {ip(text), {}};
}
InterfaceSelection::Entry name(const char *text) {
    return {std::nullopt, text};
}

struct ParseCase {
    const char *name;
    const char *text;
    // Whether the text parses at all. When false, the two fields below are not looked at.
    bool sound;
    bool all;
    std::vector<InterfaceSelection::Entry> entries;
};

// gtest prints parameters with this operator, so a failure names the case instead of dumping the
// bytes of the struct.
std::ostream &operator<<(std::ostream &os, const ParseCase &c) {
    return os << c.name;
}

class InterfaceSelectionParse : public ::testing::TestWithParam<ParseCase> {};

}  // namespace

TEST_P(InterfaceSelectionParse, readsEachEntry) {
    const auto &c = GetParam();
    std::string problem;
    auto parsed = parseInterfaceSelection(c.text, problem);
    ASSERT_EQ(parsed.has_value(), c.sound) << c.text << ": " << problem;
    // A refused text yields an empty optional, so the test has to return before the dereferences
    // below.
    if (!c.sound) {
        EXPECT_FALSE(problem.empty()) << "a refusal says why";
        return;
    }
    EXPECT_EQ(parsed->all, c.all);
    EXPECT_EQ(parsed->entries, c.entries);
}

// Spaces around an entry are dropped, but an empty entry refuses the whole list. Text of digits
// and dots only must be a full address, so 10.77.0 is refused rather than taken as a name, while
// vlan10.2a is a name. The long name has 16 characters, one more than Linux allows. Once all
// appears, the other entries are dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceSelectionParse,
    ::testing::Values(ParseCase{"oneAddress", "10.77.0.3", true, false, {address("10.77.0.3")}},
                      ParseCase{"oneName", "veth-b", true, false, {name("veth-b")}},
                      ParseCase{"list",
                                "10.77.0.3,eth1, 127.0.0.1 ",
                                true,
                                false,
                                {address("10.77.0.3"), name("eth1"), address("127.0.0.1")}},
                      ParseCase{"all", "all", true, true, {}},
                      ParseCase{"allHoldsTheRest", "eth1,all", true, true, {}},
                      ParseCase{"nameWithDigitsAndDots", "vlan10.2a", true, false, {name("vlan10.2a")}},
                      ParseCase{"badAddress", "10.77.0.300", false, false, {}},
                      ParseCase{"shortAddress", "10.77.0", false, false, {}},
                      ParseCase{"emptyEntry", "10.77.0.3,,eth1", false, false, {}},
                      ParseCase{"trailingComma", "eth1,", false, false, {}},
                      ParseCase{"onlySpaces", "  ", false, false, {}},
                      ParseCase{"nameTooLong", "abcdefghijklmnop", false, false, {}},
                      ParseCase{"nameWithSlash", "eth/1", false, false, {}},
                      ParseCase{"nameWithColon", "eth1:0", false, false, {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(InterfaceSelection, textSaysItBackAndTheDefaultIsLoopback) {
    std::string problem;
    EXPECT_EQ(parseInterfaceSelection("10.77.0.3, eth1", problem)->text(), "10.77.0.3,eth1");
    EXPECT_EQ(parseInterfaceSelection("eth1,all", problem)->text(), "all");
    EXPECT_EQ(InterfaceSelection::loopback().text(), "127.0.0.1");
    EXPECT_EQ(Settings{}.interfaces, InterfaceSelection::loopback()) << "nothing but loopback unless asked";
}

namespace {

// A host with loopback, two addresses on one bridge port, a second link that is down and a third one.
const std::vector<InterfaceAddress> kHost{
    {"lo", ip("127.0.0.1"), ip("255.0.0.0"), 65536, true, true},
    {"veth-b", ip("10.77.0.3"), ip("255.255.255.0"), 1500, true, false},
    {"veth-b", ip("10.77.1.3"), ip("255.255.255.0"), 1500, true, false},
    {"veth-d", ip("10.77.2.3"), ip("255.255.255.0"), 9000, false, false},
    {"veth-c", ip("10.77.3.3"), ip("255.255.255.0"), 9000, true, false},
};

// The addresses stay text here and are converted in the test body, so a mistyped one is reported
// within its own case.
struct SelectCase {
    const char *name;
    const char *text;
    std::vector<const char *> addresses;  // what is selected, in order
};

std::ostream &operator<<(std::ostream &os, const SelectCase &c) {
    return os << c.name;
}

class InterfaceSelectionMatch : public ::testing::TestWithParam<SelectCase> {};

}  // namespace

TEST_P(InterfaceSelectionMatch, namesTheHostsAddresses) {
    const auto &c = GetParam();
    std::string problem;
    auto selection = parseInterfaceSelection(c.text, problem);
    ASSERT_TRUE(selection) << problem;
    // Comparing whole vectors checks the order and the absence of repeats as well as which
    // addresses are selected.
    std::vector<std::uint32_t> got, expected;
    for (const auto &a : selectInterfaces(*selection, kHost)) got.push_back(a.address);
    for (const char *a : c.addresses) expected.push_back(ip(a));
    EXPECT_EQ(got, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, InterfaceSelectionMatch,
    ::testing::Values(
        SelectCase{"address", "10.77.3.3", {"10.77.3.3"}},
        SelectCase{"nameGivesEachOfItsAddresses", "veth-b", {"10.77.0.3", "10.77.1.3"}},
        SelectCase{
            "listInItsOrderEachOnce", "10.77.3.3,veth-b,10.77.0.3", {"10.77.3.3", "10.77.0.3", "10.77.1.3"}},
        SelectCase{"allIsEveryAddressThatIsUp", "all", {"127.0.0.1", "10.77.0.3", "10.77.1.3", "10.77.3.3"}},
        SelectCase{"aNamedDownLinkIsTaken", "veth-d", {"10.77.2.3"}},
        SelectCase{"anotherLoopbackAddress", "127.0.0.9", {"127.0.0.9"}},
        SelectCase{"absentAddress", "10.77.9.9", {}}, SelectCase{"absentName", "eth7", {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(InterfaceSelection, aCameraIsReachedThroughTheInterfaceOfItsSubnet) {
    std::string problem;
    const auto selected = selectInterfaces(*parseInterfaceSelection("all", problem), kHost);
    EXPECT_EQ(interfaceToward(ip("10.77.3.40"), selected)->address, ip("10.77.3.3"));
    EXPECT_EQ(interfaceToward(ip("10.77.1.40"), selected)->address, ip("10.77.1.3"));
    EXPECT_EQ(interfaceToward(ip("127.44.0.2"), selected)->address, ip("127.0.0.1"));
    EXPECT_EQ(interfaceToward(ip("192.0.2.1"), selected)->address, ip("127.0.0.1"))
        << "off every subnet: the first interface";
    // With nothing selected there is no first interface to fall back to, so the result is empty.
    EXPECT_FALSE(interfaceToward(ip("10.77.3.40"), {}));
}

TEST(InterfaceSubnet, broadcastAndSubnetOfAnAddress) {
    const InterfaceAddress veth{"veth-b", ip("10.77.0.3"), ip("255.255.255.0"), 1500, true, false};
    EXPECT_EQ(veth.broadcast(), ip("10.77.0.255"));
    EXPECT_TRUE(veth.onSubnet(ip("10.77.0.200")));
    EXPECT_FALSE(veth.onSubnet(ip("10.77.1.3")));
    const InterfaceAddress wide{"veth-w", ip("10.77.130.1"), ip("255.255.128.0"), 1500, true, false};
    EXPECT_EQ(wide.broadcast(), ip("10.77.255.255"));
    EXPECT_TRUE(wide.onSubnet(ip("10.77.200.9")));
    EXPECT_FALSE(wide.onSubnet(ip("10.77.127.9")));
    EXPECT_EQ(orvyn::net::prefixLength(ip("255.255.128.0")), 17);
    EXPECT_EQ(orvyn::net::prefixLength(ip("255.255.255.255")), 32);
}

TEST(InterfaceSubnet, loopbackServesEvery127AddressWithItsOwnAddress) {
    auto served = orvyn::net::interfaceServing(ip("127.8.7.6"), kHost);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->name, "lo");
    EXPECT_EQ(served->address, ip("127.8.7.6"));
    EXPECT_EQ(served->broadcast(), ip("127.255.255.255"));
    EXPECT_EQ(orvyn::net::interfaceServing(ip("10.77.1.3"), kHost)->name, "veth-b");
    EXPECT_FALSE(orvyn::net::interfaceServing(ip("10.77.1.4"), kHost)) << "an address no interface holds";
}

// This one reads the machine it runs on, not kHost. The MTU is checked against a lower bound
// because lo's value can be configured.
TEST(InterfaceSubnet, theRealHostListsLoopbackWithItsMtu) {
    const auto host = orvyn::net::listInterfaces();
    auto lo = orvyn::net::interfaceServing(ip("127.0.0.1"), host);
    ASSERT_TRUE(lo) << "every Linux network namespace has lo";
    EXPECT_TRUE(lo->loopback);
    EXPECT_EQ(lo->netmask, ip("255.0.0.0"));
    EXPECT_GE(lo->mtu, 1500) << "SIOCGIFMTU answered";
}
