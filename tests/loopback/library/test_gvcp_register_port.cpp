// The node map's register port on GVCP, against a real orvyn-camera: whole registers by READREG and
// WRITEREG, other lengths by READMEM and WRITEMEM on the words that cover them, the bytes around a
// partial write kept; and the camera's features on it, whose failures keep how the camera answered.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "emulator_process.h"
#include "lib/camera_features.h"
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

// A refusal stays a refusal, a feature the description lacks is the camera's fault, and a camera that
// stops answering, after or before its description is read, is a timeout: not all one "port failed".
TEST(CameraFeaturesOnGvcp, failuresKeepHowTheCameraAnswered) {
    EmulatorProcess cam(testAddress(132), {"--device-id", "3132", "--width", "320", "--height", "200"});
    Settings settings;
    settings.gvcpPort = processPort();
    settings.timeout = std::chrono::milliseconds(100);
    settings.tries = 2;
    const Endpoint camera{parseIpv4(cam.ip()).value_or(0), processPort()};
    auto client = GvcpClient::connect(settings, camera);
    ASSERT_TRUE(client);
    auto features = CameraFeatures::open(*client, "");
    ASSERT_TRUE(features) << features.error().message;
    auto sensor = features->sensor();
    ASSERT_TRUE(sensor) << sensor.error().message;
    EXPECT_EQ(sensor->width, 320u);
    EXPECT_EQ(sensor->height, 200u);

    // No control: the camera refuses to start, and says so on GVCP.
    auto started = features->startAcquisition();
    ASSERT_FALSE(started);
    EXPECT_EQ(features->outcomeOf(started.error()), Outcome::AccessDenied) << started.error().message;
    auto missing = features->nodeMap().integer("NoSuchFeature");
    ASSERT_FALSE(missing);
    EXPECT_EQ(features->outcomeOf(missing.error()), Outcome::CameraError);

    ASSERT_EQ(cam.stop(), 0);
    features->nodeMap().invalidate();
    auto silent = features->sensor();
    ASSERT_FALSE(silent);
    EXPECT_EQ(features->outcomeOf(silent.error()), Outcome::Timeout) << silent.error().message;
    EXPECT_EQ(features->portFailure().kind, GvcpResult::Kind::Timeout);

    auto fresh = GvcpClient::connect(settings, camera);
    ASSERT_TRUE(fresh);
    GvcpResult failure;
    auto unread = CameraFeatures::open(*fresh, "", &failure);
    ASSERT_FALSE(unread);
    EXPECT_EQ(failure.kind, GvcpResult::Kind::Timeout) << unread.error().message;
}

}  // namespace
