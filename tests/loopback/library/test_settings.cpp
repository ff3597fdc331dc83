// The library's settings from the environment: a good value is taken, a bad one keeps the default and the
// warning names the value, the range and what is used instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "lib/log.h"
#include "lib/settings.h"
#include "stderr_capture.h"

using namespace orvyn::camera;

namespace {

// One row per environment variable. The warning is the bare message; the test adds the prefix and
// the newline that the logger puts around it.
struct SettingCase {
    const char *name;
    const char *variable;
    const char *good;
    std::function<bool(const Settings &)> tookGood;
    const char *bad;
    const char *warning;
};

void PrintTo(const SettingCase &c, std::ostream *os) {
    *os << c.name;
}

// The environment belongs to the whole process, so ORVYN_LOG is put aside for the test and
// restored after it. Left set, it could let extra lines into the captured output.
class SettingFromEnvironment : public ::testing::TestWithParam<SettingCase> {
protected:
    void SetUp() override {
        // The value is copied because the pointer from getenv may no longer hold once the
        // environment is changed.
        if (const char *log = std::getenv("ORVYN_LOG")) log_ = log;
        ::unsetenv("ORVYN_LOG");
    }
    void TearDown() override {
        ::unsetenv(GetParam().variable);
        // An empty optional means the variable was not set at all, which is kept apart from one
        // set to an empty string.
        if (log_)
            ::setenv("ORVYN_LOG", log_->c_str(), 1);
        else
            ::unsetenv("ORVYN_LOG");
        configureLogging(nullptr);
    }

private:
    std::optional<std::string> log_;
};

TEST_P(SettingFromEnvironment, takesAGoodValueAndWarnsOfABadOneNamingWhatIsUsedInstead) {
    const SettingCase &c = GetParam();
    ::unsetenv(c.variable);
    // Taken with the variable unset, this is the baseline for the bad value, so the defaults need
    // not be repeated here.
    const Settings without = Settings::fromEnvironment();
    ::setenv(c.variable, c.good, 1);
    EXPECT_TRUE(c.tookGood(Settings::fromEnvironment())) << c.good;

    ::setenv(c.variable, c.bad, 1);
    ::setenv("ORVYN_LOG", "settings:warn", 1);  // the settings read ORVYN_LOG themselves
    Settings kept;
    // Only stderr written during this one read is captured; kept is declared outside so that it
    // can be checked afterwards.
    const std::string out = orvyn::testing::stderrOf([&] { kept = Settings::fromEnvironment(); });
    // All the fields are compared, not just the one under test, so a bad value may not disturb its
    // neighbours either.
    EXPECT_EQ(kept.gvcpPort, without.gvcpPort);
    EXPECT_EQ(kept.streamPort, without.streamPort);
    EXPECT_EQ(kept.timeout, without.timeout);
    EXPECT_EQ(kept.streamWait, without.streamWait);
    EXPECT_EQ(kept.packetSize, without.packetSize);
    EXPECT_EQ(kept.receivePath, without.receivePath);
    // Equality instead of a search means exactly one warning and no other line.
    EXPECT_EQ(out, "orvyn: " + std::string(c.warning) + "\n");
}

// Most values sit at an edge: port 65535 is taken and 65536 refused, a timeout of 10 is taken and
// 9 refused, 60000 and 220 are the last accepted ends. Others test the parsing, such as a unit
// after the number or a minus sign. Packet size has no default number, so its warning says the
// size will be found instead.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingFromEnvironment,
    ::testing::Values(
        SettingCase{"gvcpPort", "ORVYN_GVCP_PORT", "4000",
                    [](const Settings &s) { return s.gvcpPort == 4000; }, "0",
                    "ORVYN_GVCP_PORT=0 is not a port; using 3956"},
        SettingCase{"streamPort", "ORVYN_STREAM_PORT", "65535",
                    [](const Settings &s) { return s.streamPort == 65535; }, "65536",
                    "ORVYN_STREAM_PORT=65536 is not a port; using 20200"},
        SettingCase{"timeout", "ORVYN_TIMEOUT_MS", "10",
                    [](const Settings &s) { return s.timeout == std::chrono::milliseconds(10); }, "9",
                    "ORVYN_TIMEOUT_MS=9 is not 10..60000; using 200"},
        SettingCase{"streamWait", "ORVYN_STREAM_WAIT_MS", "60000",
                    [](const Settings &s) { return s.streamWait == std::chrono::milliseconds(60000); }, "2s",
                    "ORVYN_STREAM_WAIT_MS=2s is not 10..60000; using 2000"},
        SettingCase{"packetSize", "ORVYN_PACKET_SIZE", "220",
                    [](const Settings &s) { return s.packetSize == 220u; }, "-1500",
                    "ORVYN_PACKET_SIZE=-1500 is not 220..65535; finding the size instead"},
        SettingCase{"receivePath", "ORVYN_RECEIVE", "socket",
                    [](const Settings &s) { return s.receivePath == ReceivePath::Socket; }, "rings",
                    "ORVYN_RECEIVE=rings is not auto, ring or socket; using auto"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
