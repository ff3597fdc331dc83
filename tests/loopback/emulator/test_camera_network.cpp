// The camera on a network: which destinations it streams to, whom it answers discovery, the test packet
// that SCPS0's fire bit asks for, and an --ip that no interface of the host holds.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "emulator/emulated_camera.h"
#include "emulator/gvcp_server.h"
#include "emulator/stream_destination.h"
#include "emulator_process.h"
#include "protocol/gvcp.h"
#include "protocol/gvcp_discovery.h"
#include "protocol/registers.h"

using namespace orvyn::emulator;
using namespace orvyn::protocol;
using namespace orvyn::testing;
using namespace std::chrono_literals;
using orvyn::net::InterfaceAddress;

namespace {

// Checks the camera's network rules at three depths: plain calls to the destination functions,
// GVCP datagrams passed straight to a server object, and one real camera process. The table tests
// take an interface description and expect a verdict from it, so no veth has to exist on the host.
// Where a server is used, a command is encoded into a buffer, its first n bytes go to handle(),
// and the returned bytes are decoded; an empty reply means the camera stayed silent. Register
// writes need control first, so those tests begin by writing CCP. Fired test packets are recorded
// by a handler and not sent.
std::uint32_t ip(const char *text) {
    return *parseIpv4(text);
}

const InterfaceAddress kVeth{"veth0", ip("10.77.3.2"), ip("255.255.255.0"), 1500, true, false};
const InterfaceAddress kLoopback{"lo", ip("127.9.9.9"), ip("255.0.0.0"), 65536, true, true};

struct DestinationCase {
    const char *name;
    // Points at one of the two constants above. The test compares this pointer to choose the
    // subnet text it expects, so a case on a further interface needs its own text there.
    const InterfaceAddress *network;
    const char *destination;
    bool allowed;
};

// gtest prints parameters through this; without it a failing case would be shown as raw bytes.
std::ostream &operator<<(std::ostream &os, const DestinationCase &c) {
    return os << c.name;
}

class StreamDestination : public ::testing::TestWithParam<DestinationCase> {};

}  // namespace

TEST_P(StreamDestination, onlyHostsOfTheSubnetAndGroups) {
    const auto &c = GetParam();
    EXPECT_EQ(isAllowedStreamDestination(ip(c.destination), *c.network), c.allowed) << c.destination;
    // A refusal has to name both the address asked for and the subnet that would be accepted, so
    // the message is checked for refused cases alone.
    if (!c.allowed) {
        const auto message = refusedDestinationMessage(ip(c.destination), *c.network);
        EXPECT_NE(message.find(c.destination), std::string::npos) << message;
        const std::string subnet = c.network == &kVeth ? "10.77.3.0/24" : "127.0.0.0/8";
        EXPECT_NE(message.find(subnet), std::string::npos) << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamDestination,
    ::testing::Values(DestinationCase{"hostOfTheSubnet", &kVeth, "10.77.3.40", true},
                      DestinationCase{"itsOwnAddress", &kVeth, "10.77.3.2", true},
                      DestinationCase{"group", &kVeth, "239.255.10.1", true},
                      DestinationCase{"neighbourSubnet", &kVeth, "10.77.4.40", false},
                      DestinationCase{"farHost", &kVeth, "192.0.2.10", false},
                      DestinationCase{"subnetBroadcast", &kVeth, "10.77.3.255", false},
                      DestinationCase{"subnetItself", &kVeth, "10.77.3.0", false},
                      DestinationCase{"limitedBroadcast", &kVeth, "255.255.255.255", false},
                      DestinationCase{"loopbackFromTheNetwork", &kVeth, "127.0.0.1", false},
                      DestinationCase{"loopbackHost", &kLoopback, "127.0.0.1", true},
                      DestinationCase{"otherLoopbackHost", &kLoopback, "127.200.1.7", true},
                      DestinationCase{"groupFromLoopback", &kLoopback, "239.1.2.3", true},
                      DestinationCase{"networkFromLoopback", &kLoopback, "10.77.3.40", false},
                      DestinationCase{"loopbackBroadcast", &kLoopback, "127.255.255.255", false}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

struct DiscoveryCase {
    const char *name;
    const InterfaceAddress *network;
    const char *sender;
    // How the datagram arrived, which is independent of who sent it: the cases vary both to show
    // that the sender's address decides.
    bool viaBroadcast;
    bool answered;
};

std::ostream &operator<<(std::ostream &os, const DiscoveryCase &c) {
    return os << c.name;
}

class DiscoveryScope : public ::testing::TestWithParam<DiscoveryCase> {};

}  // namespace

TEST_P(DiscoveryScope, answersSendersOfItsSubnetOnly) {
    const auto &c = GetParam();
    CameraOptions options;
    // The address and the interface are set from the same source because the discovery answer is
    // compared with both below.
    options.ip = c.network->address;
    options.network = *c.network;
    EmulatedCamera camera(options, PersistentSettings{}, nullptr);
    GvcpServer server(camera, options);
    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    // The buffer has the largest datagram's size; n is what the command really takes, and only
    // that part is handed over.
    const std::size_t n = encodeDiscoveryCmd(0xFFFF, buf);
    auto ack = server.handle(std::span(buf).first(n), {ip(c.sender), 50000}, c.viaBroadcast, Clock::now());
    // A sender out of scope gets no reply at all, not an ack with an error status.
    EXPECT_EQ(!ack.empty(), c.answered) << c.sender;
    if (c.answered) {
        auto decoded = decodeAck(ack);
        ASSERT_TRUE(decoded);
        auto info = decodeDiscoveryInfo(decoded->payload);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->currentIp, c.network->address);
        EXPECT_EQ(info->subnetMask, c.network->netmask) << "the interface's subnet, not a fixed one";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryScope,
    ::testing::Values(DiscoveryCase{"subnetHostToItsAddress", &kVeth, "10.77.3.9", false, true},
                      DiscoveryCase{"subnetHostByBroadcast", &kVeth, "10.77.3.9", true, true},
                      DiscoveryCase{"neighbourSubnetByBroadcast", &kVeth, "10.77.4.9", true, false},
                      DiscoveryCase{"farHostToItsAddress", &kVeth, "192.0.2.9", false, false},
                      DiscoveryCase{"loopbackSenderOfANetworkCamera", &kVeth, "127.0.0.1", true, false},
                      DiscoveryCase{"loopbackSender", &kLoopback, "127.0.0.1", true, true},
                      DiscoveryCase{"otherLoopbackSender", &kLoopback, "127.44.3.2", false, true},
                      DiscoveryCase{"networkSenderOfALoopbackCamera", &kLoopback, "10.77.3.9", true, false}),
    [](const auto &info) { return std::string(info.param.name); });

namespace {

// A camera and its GVCP server without sockets, with the test packets it fires recorded.
struct TestPacketFixture : ::testing::Test {
    // Members are built in the order they are declared: the camera needs the options, and the
    // server needs both, so these three must keep this order.
    CameraOptions options;
    EmulatedCamera camera{options, PersistentSettings{}, nullptr};
    GvcpServer server{camera, options};
    std::vector<std::uint32_t> fired;
    // One address and port for all requests, so the camera sees the same controller throughout a
    // test.
    const Peer app{0x7F000001, 40000};
    // Each write gets a fresh request id, because a repeated id counts as a retry and would not be
    // run again.
    std::uint16_t nextId = 100;

    TestPacketFixture() {
        server.setTestPacketHandler([this](std::uint32_t size) { fired.push_back(size); });
    }
    // The status the camera acknowledged the write with (0xFFFF when no sound ack came).
    std::uint16_t writeRegs(std::vector<RegisterWrite> writes, std::optional<std::uint16_t> id = {}) {
        std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
        // The argument of value_or is evaluated even when an id is given, so an explicit id also
        // uses up a number from the counter. That does no harm: 7 stays apart from the ids counted
        // up from 100.
        const std::size_t n = encodeWriteRegCmd(id.value_or(nextId++), writes, buf);
        ack_ = server.handle(std::span(buf).first(n), app, false, Clock::now());
        auto decoded = decodeAck(ack_);
        // An ASSERT cannot stand in a function that returns a value, so a missing ack is recorded
        // here and the 0xFFFF below then fails the caller's comparison too.
        EXPECT_TRUE(decoded);
        return decoded ? decoded->header.status : 0xFFFF;
    }
    std::uint32_t read(std::uint32_t address) {
        // A recognisable filler: a failed read does not pass for a register that holds 0.
        std::uint32_t v = 0xDEAD;
        EXPECT_EQ(camera.readRegister(address, v, app, Clock::now()), GvcpStatus::Success);
        return v;
    }

private:
    std::vector<std::uint8_t> ack_;
};

}  // namespace

TEST_F(TestPacketFixture, fireBitAsksForOnePacketOfTheSizeAndReadsBackClear) {
    ASSERT_EQ(writeRegs({{reg::CCP, reg::CCP_CONTROL}}), 0);
    EXPECT_EQ(writeRegs({{reg::SCPS0, reg::SCPS_DO_NOT_FRAGMENT | 1500}}), 0);
    EXPECT_TRUE(fired.empty()) << "a plain size write fires nothing";
    const auto fire = reg::SCPS_FIRE_TEST_PACKET | reg::SCPS_DO_NOT_FRAGMENT | 9000;
    // One command carries all three pairs, and they run in order, so the destination is set by the
    // time the fire bit arrives. The default options accept 9000 bytes, which the veth camera
    // below refuses.
    EXPECT_EQ(writeRegs({{reg::SCDA0, 0x7F000001}, {reg::SCP0, 50000}, {reg::SCPS0, fire}}), 0);
    EXPECT_EQ(fired, (std::vector<std::uint32_t>{9000}));
    EXPECT_EQ(read(reg::SCPS0), reg::SCPS_DO_NOT_FRAGMENT | 9000) << "the fire bit is a command, not kept";
    // The setting is the bare size, with the flag bits that share the register removed.
    EXPECT_EQ(camera.streamSettings().packetSize, 9000u);
}

TEST_F(TestPacketFixture, retriedFireIsNotFiredTwiceAndARefusedOneNotAtAll) {
    ASSERT_EQ(writeRegs({{reg::CCP, reg::CCP_CONTROL}}), 0);
    // The do-not-fragment bit is left out here: firing does not depend on it.
    const auto fire = reg::SCPS_FIRE_TEST_PACKET | 4000;
    EXPECT_EQ(writeRegs({{reg::SCPS0, fire}}, 7), 0);
    EXPECT_EQ(writeRegs({{reg::SCPS0, fire}}, 7), 0) << "the same request id: a retry";
    EXPECT_EQ(fired, (std::vector<std::uint32_t>{4000}));
    // This write takes a fresh id, so its refusal comes from the size and is not a remembered ack.
    EXPECT_EQ(writeRegs({{reg::SCPS0, reg::SCPS_FIRE_TEST_PACKET | 100}}),
              static_cast<std::uint16_t>(GvcpStatus::InvalidParameter));
    EXPECT_EQ(fired.size(), 1u) << "a size below 220 is refused and fires nothing";
    // Writing 0 to CCP gives up control, which leaves the size of 4000 valid and makes the missing
    // control the reason for the next refusal.
    writeRegs({{reg::CCP, 0}});
    EXPECT_EQ(writeRegs({{reg::SCPS0, fire}}), static_cast<std::uint16_t>(GvcpStatus::AccessDenied));
    EXPECT_EQ(fired.size(), 1u) << "without control nothing fires";
}

namespace {

// Writes of the stream channel of a camera on a veth of MTU 1500 (10.77.3.2/24), whose SCPS0 starts at
// its default 8192: what it cannot stream with is refused at once.
struct ChannelCase {
    const char *name;
    std::vector<RegisterWrite> writes;
    // The status of the whole command; with several pairs it is that of the refused one.
    GvcpStatus status;
    std::uint32_t address;  // a register to read afterwards
    std::uint32_t value;    // what it holds then
    // False unless a case sets it, so a refused start is also checked to leave the stream off.
    bool acquisition = false;
};

std::ostream &operator<<(std::ostream &os, const ChannelCase &c) {
    return os << c.name;
}

class StreamChannel : public ::testing::TestWithParam<ChannelCase> {};

constexpr std::uint32_t kDf = reg::SCPS_DO_NOT_FRAGMENT;

}  // namespace

TEST_P(StreamChannel, refusesWhatItCannotStreamWithAndKeepsTheRegister) {
    const auto &c = GetParam();
    CameraOptions options;
    options.ip = kVeth.address;
    options.network = kVeth;
    EmulatedCamera camera(options, PersistentSettings{}, nullptr);
    GvcpServer server(camera, options);
    std::vector<std::uint32_t> fired;
    server.setTestPacketHandler([&fired](std::uint32_t size) { fired.push_back(size); });
    const Peer app{ip("10.77.3.40"), 40000};
    // Control is taken on the camera directly, which leaves the server's request ids untouched.
    ASSERT_EQ(camera.writeRegister(reg::CCP, reg::CCP_CONTROL, app, Clock::now()), GvcpStatus::Success);

    std::array<std::uint8_t, GVCP_MAX_DATAGRAM> buf{};
    const std::size_t n = encodeWriteRegCmd(100, c.writes, buf);
    const auto ack = decodeAck(server.handle(std::span(buf).first(n), app, false, Clock::now()));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->header.status, static_cast<std::uint16_t>(c.status));
    std::uint32_t value = 0xDEAD;
    ASSERT_EQ(camera.readRegister(c.address, value, app, Clock::now()), GvcpStatus::Success);
    // After a refusal this must be the value from before the write, such as the default 8192.
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(camera.streamSettings().acquisition, c.acquisition);
    if (c.status != GvcpStatus::Success) {
        EXPECT_TRUE(fired.empty()) << "a refused write fires nothing";
    }
}

// The limit is inclusive: 1500 passes and 1501 does not. In the refused start the address and port
// pairs are fine, but the size is still 8192, above 1500, so the third pair fails. The accepted
// start writes SCPS0 first, so the size already fits when acquisition begins.
INSTANTIATE_TEST_SUITE_P(
    Table, StreamChannel,
    ::testing::Values(
        ChannelCase{
            "packetSizeOfTheMtu", {{reg::SCPS0, kDf | 1500}}, GvcpStatus::Success, reg::SCPS0, kDf | 1500},
        ChannelCase{"packetSizeAboveTheMtu",
                    {{reg::SCPS0, kDf | 1501}},
                    GvcpStatus::InvalidParameter,
                    reg::SCPS0,
                    8192},
        ChannelCase{"testPacketAboveTheMtu",
                    {{reg::SCPS0, reg::SCPS_FIRE_TEST_PACKET | kDf | 9000}},
                    GvcpStatus::InvalidParameter,
                    reg::SCPS0,
                    8192},
        ChannelCase{"hostOfItsSubnet",
                    {{reg::SCDA0, ip("10.77.3.40")}},
                    GvcpStatus::Success,
                    reg::SCDA0,
                    ip("10.77.3.40")},
        ChannelCase{"hostOfAnotherSubnet",
                    {{reg::SCDA0, ip("10.77.4.40")}},
                    GvcpStatus::InvalidParameter,
                    reg::SCDA0,
                    0},
        ChannelCase{"broadcastOfItsSubnet",
                    {{reg::SCDA0, ip("10.77.3.255")}},
                    GvcpStatus::InvalidParameter,
                    reg::SCDA0,
                    0},
        ChannelCase{
            "group", {{reg::SCDA0, ip("239.255.10.1")}}, GvcpStatus::Success, reg::SCDA0, ip("239.255.10.1")},
        ChannelCase{"acquisitionStartWithItsDefaultSizeAboveTheMtu",
                    {{reg::SCDA0, ip("10.77.3.40")}, {reg::SCP0, 50000}, {reg::ACQUISITION_START, 1}},
                    GvcpStatus::InvalidParameter,
                    reg::ACQUISITION_STATUS,
                    0},
        ChannelCase{"acquisitionStartWithinTheMtu",
                    {{reg::SCPS0, kDf | 1500},
                     {reg::SCDA0, ip("10.77.3.40")},
                     {reg::SCP0, 50000},
                     {reg::ACQUISITION_START, 1}},
                    GvcpStatus::Success,
                    reg::ACQUISITION_STATUS,
                    1,
                    true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(CameraProcess, addressOfNoInterfaceIsRefusedWithAClearMessage) {
    // 10.77.0.0/16 lies on no interface outside the tests' own namespaces.
    ChildProcess camera(
        {ORVYN_CAMERA_EXE, "--ip", "10.77.255.254", "--gvcp-port", std::to_string(processPort())});
    // The wait is bounded, so a camera that accepted the address and kept running fails the test
    // instead of hanging it.
    auto status = camera.wait(20s);
    ASSERT_TRUE(status);
    // WEXITSTATUS has a meaning only after a normal exit; a camera killed by a signal must not
    // pass as a refusal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_NE(camera.stderrText().find("10.77.255.254 is no address of this host's interfaces"),
              std::string::npos)
        << camera.stderrText();
}
