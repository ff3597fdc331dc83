// A user name written into the camera's register is saved to the state file whatever its bytes: the
// camera never fails on saving it, and the file it leaves always loads.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "emulator/emulated_camera.h"
#include "emulator/persistent_state.h"
#include "emulator_process.h"
#include "protocol/registers.h"

using namespace orvyn::emulator;
using namespace orvyn::protocol;
using orvyn::testing::TempDir;

namespace {

struct NameCase {
    const char *name;
    std::vector<std::uint32_t> words;  // written one register at a time from USER_NAME on
    std::string saved;                 // the name the state file then holds
};

void PrintTo(const NameCase &c, std::ostream *os) {
    *os << c.name;
}

class UserNameState : public ::testing::TestWithParam<NameCase> {};

TEST_P(UserNameState, isSavedAsASoundFileWhateverTheBytes) {
    TempDir dir;
    const std::string path = (dir.path() / "camera.json").string();
    std::vector<std::string> errors;
    EmulatedCamera camera(CameraOptions{}, PersistentSettings{}, [&](const PersistentSettings &s) {
        auto saved = saveSettings(path, s);
        if (!saved) errors.push_back(saved.error().text);
        return saved;
    });
    const Peer app{0x7F000001, 40000};
    const auto now = Clock::now();
    ASSERT_EQ(camera.writeRegister(reg::CCP, reg::CCP_CONTROL, app, now), GvcpStatus::Success);
    const auto &words = GetParam().words;
    for (std::size_t i = 0; i < words.size(); ++i)
        ASSERT_EQ(
            camera.writeRegister(reg::USER_NAME + 4 * static_cast<std::uint32_t>(i), words[i], app, now),
            GvcpStatus::Success);
    EXPECT_TRUE(errors.empty()) << errors.front();

    std::uint32_t first = 0;
    ASSERT_EQ(camera.readRegister(reg::USER_NAME, first, app, now), GvcpStatus::Success);
    EXPECT_EQ(first, words.front()) << "the register keeps the bytes as written";
    const LoadResult loaded = loadSettings(path);
    EXPECT_EQ(loaded.problem, "");
    EXPECT_EQ(loaded.settings.userName, GetParam().saved);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UserNameState,
    ::testing::Values(NameCase{"plain", {0x6C656674, 0}, "left"}, NameCase{"notUtf8", {0x6C65FFFF, 0}, "le"},
                      NameCase{"characterAcrossTwoWords", {0x616263C3, 0xA9000000}, "abc\xC3\xA9"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
