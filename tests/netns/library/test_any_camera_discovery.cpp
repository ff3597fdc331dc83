// A GigE Vision camera written by others, Aravis's fake camera, on another simulated host: the library's
// discovery finds it (it answers discovery sent to 255.255.255.255 only, not to its subnet's broadcast
// address), and the GVCP client, reading that the camera announces neither concatenation nor WRITEMEM,
// reads and writes its registers one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "lib/discovery.h"
#include "lib/gvcp_client.h"
#include "network_support.h"
#include "protocol/registers.h"

using namespace orvyn::testing;
using namespace orvyn::camera;
using namespace std::chrono_literals;
namespace reg = orvyn::protocol::reg;

namespace {

std::optional<DiscoveredCamera> discoverAt(const Settings &settings, std::uint32_t ip) {
    for (auto &c : discoverAll(settings))
        if (c.endpoint.ip == ip) return std::move(c);
    return std::nullopt;
}

}  // namespace

TEST(NetworkAnyCamera, discoveryFindsAravisFakeCameraAndItsRegistersAreReadOneAtATime) {
    SIMULATED_NETWORK(net, 2, 1500);
    FakeCameraOnHost fake(*net, 0);
    InsideNamespace inside(net->host(1));
    ASSERT_TRUE(inside.inside());
    const Settings settings = settingsOn("eth0");
    const std::uint32_t cameraIp = net->addressValue(0);

    std::optional<DiscoveredCamera> found;
    ASSERT_TRUE(eventually([&] { return (found = discoverAt(settings, cameraIp)).has_value(); }, 10000ms))
        << "discovery on eth0 never found the fake camera at " << net->address(0);
    EXPECT_EQ(found->endpoint, (Endpoint{cameraIp, kGvcpPort}));
    EXPECT_EQ(found->info.manufacturerName, "Aravis");
    EXPECT_EQ(found->info.modelName.rfind("Fake", 0), 0u) << found->info.modelName;
    EXPECT_EQ(found->info.currentIp, cameraIp);

    GvcpClient &client = *found->client;
    std::uint32_t caps = 0xFFFFFFFF;
    ASSERT_TRUE(client.readRegister(reg::GVCP_CAPABILITY, caps));
    EXPECT_EQ(caps & (reg::GVCP_CAP_CONCATENATION | reg::GVCP_CAP_WRITEMEM), 0u)
        << "the fake camera announces neither; the rest of this test means nothing otherwise";

    // A READREG of several registers at once would get one value back: the client asks one by one.
    const std::array<std::uint32_t, 4> addresses{reg::DEVICE_MODE, reg::NUM_STREAM_CHANNELS,
                                                 reg::HEARTBEAT_TIMEOUT, reg::TICK_FREQUENCY_LOW};
    std::array<std::uint32_t, 4> together{};
    ASSERT_TRUE(client.readRegisters(addresses, together));
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        std::uint32_t alone = 0;
        ASSERT_TRUE(client.readRegister(addresses[i], alone));
        EXPECT_EQ(together[i], alone) << std::hex << addresses[i];
    }
    EXPECT_EQ(together[1], 1u) << "one stream channel";
    EXPECT_NE(together[2], 0u) << "a heartbeat timeout";

    // Its description is where its First URL says, read with READMEM.
    std::array<std::uint8_t, 512> url{};
    ASSERT_TRUE(client.readMemory(reg::FIRST_URL, url));
    const std::string urlText(reinterpret_cast<const char *>(url.data()));
    EXPECT_EQ(urlText.rfind("Local:", 0), 0u) << urlText;

    // Writes with control: several registers, and memory, each a register at a time.
    ASSERT_TRUE(client.writeRegister(reg::CCP, reg::CCP_CONTROL));
    const std::array<orvyn::protocol::RegisterWrite, 2> writes{
        {{reg::SCDA0, net->addressValue(1)}, {reg::SCPD0, 7}}};
    EXPECT_TRUE(client.writeRegisters(writes));
    std::array<std::uint32_t, 2> back{};
    const std::array<std::uint32_t, 2> written{reg::SCDA0, reg::SCPD0};
    ASSERT_TRUE(client.readRegisters(written, back));
    EXPECT_EQ(back[0], net->addressValue(1));
    EXPECT_EQ(back[1], 7u);
    const std::array<std::uint8_t, 4> port{0x00, 0x00, 0x4E, 0x20};  // SCP0 = 20000
    EXPECT_TRUE(client.writeMemory(reg::SCP0, port));
    std::uint32_t scp0 = 0;
    ASSERT_TRUE(client.readRegister(reg::SCP0, scp0));
    EXPECT_EQ(scp0 & 0xFFFF, 20000u);
    EXPECT_TRUE(client.writeRegister(reg::CCP, 0));
}
