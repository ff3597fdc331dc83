// The node map's register port on GVCP, against a real orvyn-camera: whole registers by READREG and
// WRITEREG, other lengths by READMEM and WRITEMEM on the words that cover them, the bytes around a
// partial write kept.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "emulator_process.h"
#include "lib/gvcp_client.h"
#include "lib/gvcp_register_port.h"
#include "protocol/registers.h"

using namespace orvyn::testing;
using namespace orvyn::camera;
namespace reg = orvyn::protocol::reg;

namespace {

TEST(GvcpRegisterPort, readsAndWritesAnyLengthAtAnyAddress) {
    EmulatorProcess cam(testAddress(131), {"--device-id", "3131"});
    Settings settings;
    settings.gvcpPort = processPort();
    auto client = GvcpClient::connect(settings, {parseIpv4(cam.ip()).value_or(0), processPort()});
    ASSERT_TRUE(client);
    GvcpRegisterPort port(*client);

    std::array<std::uint8_t, 4> word{};
    ASSERT_EQ(port.read(reg::CCP, word), "");
    std::uint32_t ccp = 1;
    ASSERT_TRUE(client->readRegister(reg::CCP, ccp));
    EXPECT_EQ(word, (std::array<std::uint8_t, 4>{std::uint8_t(ccp >> 24), std::uint8_t(ccp >> 16),
                                                 std::uint8_t(ccp >> 8), std::uint8_t(ccp)}));

    std::vector<std::uint8_t> vendor(32);
    ASSERT_EQ(port.read(reg::MANUFACTURER_NAME, vendor), "");
    ASSERT_NE(vendor[0], 0);
    std::vector<std::uint8_t> middle(3);
    ASSERT_EQ(port.read(reg::MANUFACTURER_NAME + 1, middle), "");
    EXPECT_EQ(middle, std::vector<std::uint8_t>(vendor.begin() + 1, vendor.begin() + 4));

    // Without control the camera refuses, and the port says which command and why.
    const std::uint8_t name[] = {'a', 'b', 'c'};
    const auto refused = port.write(reg::USER_NAME + 1, name);
    EXPECT_NE(refused.find("refused"), std::string::npos) << refused;

    ASSERT_TRUE(client->writeRegister(reg::CCP, reg::CCP_CONTROL));
    const std::uint8_t whole[16] = {'x', 'x', 'x', 'x', 'y', 'y', 'y', 'y'};
    ASSERT_EQ(port.write(reg::USER_NAME, whole), "");
    ASSERT_EQ(port.write(reg::USER_NAME + 1, name), "");
    std::vector<std::uint8_t> back(16);
    ASSERT_EQ(port.read(reg::USER_NAME, back), "");
    EXPECT_EQ(std::string(back.begin(), back.begin() + 8), "xabcyyyy");
    EXPECT_NE(port.read(0xFFFFFFFEull, word), "");
    (void)client->writeRegister(reg::CCP, 0);
}

}  // namespace
