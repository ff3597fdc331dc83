// The library's logger: which areas and levels an ORVYN_LOG value shows, and the text of a line.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "lib/log.h"
#include "stderr_capture.h"

using namespace orvyn::camera;

namespace {

// The order is part of the test data: shown in each SpecCase is indexed by position in this array,
// so a new area needs a new value in every case.
constexpr LogArea kAreas[] = {LogArea::Settings, LogArea::Discovery, LogArea::Control, LogArea::Stream,
                              LogArea::Registry};
constexpr LogLevel kLevels[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug};

struct SpecCase {
    const char *name;
    const char *spec;  // nullptr: ORVYN_LOG unset
    // The most detailed level shown, per area in the order of kAreas.
    std::vector<LogLevel> shown;
};

void PrintTo(const SpecCase &c, std::ostream *os) {
    *os << c.name;
}

class LogSpec : public ::testing::TestWithParam<SpecCase> {
protected:
    // The logging configuration outlives a test, so it is switched off again here; otherwise the
    // last spec would add lines to later tests.
    void TearDown() override { configureLogging(nullptr); }
};

// Each case checks all 20 pairs of area and level. The comparison relies on the enum running from
// Off through Error, Warn and Info to Debug, so that Off admits none of kLevels.
TEST_P(LogSpec, showsExactlyTheAreasAndLevelsAskedFor) {
    const SpecCase &c = GetParam();
    configureLogging(c.spec);
    for (std::size_t a = 0; a < std::size(kAreas); ++a)
        for (LogLevel level : kLevels)
            EXPECT_EQ(logEnabled(kAreas[a], level), level <= c.shown[a])
                << "area " << a << " level " << static_cast<int>(level);
}

using L = LogLevel;
// Entries apply from left to right: a bare level sets every area, and a later entry overrides an
// earlier one. One unknown area or level turns the whole value into a plain switch, so in
// stream:debug,camera:info even the stream part is dropped and every area shows Info.
INSTANTIATE_TEST_SUITE_P(
    Table, LogSpec,
    ::testing::Values(
        SpecCase{"unset", nullptr, {L::Off, L::Off, L::Off, L::Off, L::Off}},
        SpecCase{"empty", "", {L::Off, L::Off, L::Off, L::Off, L::Off}},
        SpecCase{"zero", "0", {L::Off, L::Off, L::Off, L::Off, L::Off}},
        SpecCase{"one", "1", {L::Info, L::Info, L::Info, L::Info, L::Info}},
        SpecCase{"yes", "yes", {L::Info, L::Info, L::Info, L::Info, L::Info}},
        SpecCase{"twoAreas", "stream:debug,control:info", {L::Off, L::Off, L::Info, L::Debug, L::Off}},
        SpecCase{"bareLevelThenArea", "warn,registry:debug", {L::Warn, L::Warn, L::Warn, L::Warn, L::Debug}},
        SpecCase{"allThenOff", "all:debug,discovery:off", {L::Debug, L::Off, L::Debug, L::Debug, L::Debug}},
        SpecCase{"laterWins", "stream:debug,stream:error", {L::Off, L::Off, L::Off, L::Error, L::Off}},
        SpecCase{"settingsError", "settings:error", {L::Error, L::Off, L::Off, L::Off, L::Off}},
        SpecCase{"unknownAreaIsAPlainSwitch",
                 "stream:debug,camera:info",
                 {L::Info, L::Info, L::Info, L::Info, L::Info}},
        SpecCase{"unknownLevelIsAPlainSwitch", "stream:loud", {L::Info, L::Info, L::Info, L::Info, L::Info}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Log, writesShownLinesAsOrvynColonTextAndNothingElse) {
    configureLogging("stream:info,control:error");
    // Two of the five calls get through. Debug is beyond stream's info, Warn is beyond control's
    // error, and registry is not named in the spec, so even its error stays silent.
    const std::string out = orvyn::testing::stderrOf([] {
        logInfo(LogArea::Stream, "stream stats handle=%u", 7u);
        logDebug(LogArea::Stream, "too detailed %d", 1);
        logWarn(LogArea::Control, "not shown %s", "either");
        logError(LogArea::Control, "camera %s: gone", "127.0.0.1");
        logError(LogArea::Registry, "area off");
    });
    // A plain TEST has no fixture to undo the setting, so it is reset here.
    configureLogging(nullptr);
    EXPECT_EQ(out, "orvyn: stream stats handle=7\norvyn: camera 127.0.0.1: gone\n");
}

}  // namespace
