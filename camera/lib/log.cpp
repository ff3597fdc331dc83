// Library log lines, filtered by area and level.
#include "lib/log.h"

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvyn::camera {

namespace {

// In the order of LogArea, because applyItem uses the index found here as the index into the
// levels.
constexpr std::array<std::string_view, kLogAreaCount> kAreaNames{"settings", "discovery", "control", "stream",
                                                                 "registry"};
// In the order of LogLevel, because levelNamed casts the index to the enum.
constexpr std::array<std::string_view, 5> kLevelNames{"off", "error", "warn", "info", "debug"};

using Levels = std::array<LogLevel, kLogAreaCount>;

std::optional<LogLevel> levelNamed(std::string_view name) {
    for (std::size_t i = 0; i < kLevelNames.size(); ++i)
        if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
    return std::nullopt;
}

// Applies one "area:level", "all:level" or "level" item; false when it is none of these.
bool applyItem(std::string_view item, Levels &levels) {
    const auto colon = item.find(':');
    // Without a colon the whole item is the level and the area becomes "all": "warn" fills every
    // area, while "stream:debug" sets index 3 alone.
    const std::string_view area = colon == std::string_view::npos ? "all" : item.substr(0, colon);
    const auto level = levelNamed(colon == std::string_view::npos ? item : item.substr(colon + 1));
    if (!level) return false;
    if (area == "all") {
        levels.fill(*level);
        return true;
    }
    for (std::size_t i = 0; i < kAreaNames.size(); ++i)
        if (kAreaNames[i] == area) {
            levels[i] = *level;
            return true;
        }
    return false;
}

Levels parseSpec(const char *spec) {
    Levels levels;
    levels.fill(LogLevel::Off);
    if (spec == nullptr || *spec == '\0' || std::string_view(spec) == "0") return levels;
    std::string_view rest(spec);
    while (true) {
        const auto comma = rest.find(',');
        // With no comma left, substr takes the whole rest, so the last item goes through the same
        // path.
        if (!applyItem(rest.substr(0, comma), levels)) {
            // One bad item discards what earlier ones set: "stream:debug,x" ends with every area
            // at info, and so does "warn,", whose last item is empty.
            levels.fill(LogLevel::Info);  // a plain switch such as ORVYN_LOG=1
            return levels;
        }
        if (comma == std::string_view::npos) return levels;
        rest.remove_prefix(comma + 1);
    }
}

// The level of each area, read by any thread; set from ORVYN_LOG when first used.
class LevelTable {
public:
    LevelTable() { store(parseSpec(std::getenv("ORVYN_LOG"))); }
    void store(const Levels &levels) {
        // Each area is its own atomic, so a reader never sees a torn level, but during a store it
        // may find some areas new and others still old.
        for (int i = 0; i < kLogAreaCount; ++i) levels_[i].store(levels[i], std::memory_order_relaxed);
    }
    LogLevel level(LogArea area) const {
        return levels_[static_cast<int>(area)].load(std::memory_order_relaxed);
    }

private:
    std::array<std::atomic<LogLevel>, kLogAreaCount> levels_;
};

LevelTable &levelTable() {
    // Built on first use, which C++ makes safe between threads. A first call from configureLogging
    // therefore reads the environment too, then overwrites it.
    static LevelTable table;
    return table;
}

void logV(LogArea area, LogLevel level, const char *format, va_list args) {
    if (!logEnabled(area, level)) return;
    char line[512];
    // vsnprintf cuts the text at 511 characters and always terminates it.
    std::vsnprintf(line, sizeof line, format, args);
    std::fprintf(stderr, "orvyn: %s\n", line);
}

}  // namespace

void configureLogging(const char *spec) {
    levelTable().store(parseSpec(spec));
}

bool logEnabled(LogArea area, LogLevel level) {
    // Levels grow with detail: an area at Info passes Error, Warn and Info but not Debug. Off is
    // excluded first, since Off >= Off would let such a line through.
    return level != LogLevel::Off && levelTable().level(area) >= level;
}

// A macro because va_start must run in the variadic function itself; it relies on the parameters
// being called area and format.
#define ORVYN_LOG_AT(level)          \
    va_list args;                    \
    va_start(args, format);          \
    logV(area, level, format, args); \
    va_end(args)

void logError(LogArea area, const char *format, ...) {
    ORVYN_LOG_AT(LogLevel::Error);
}
void logWarn(LogArea area, const char *format, ...) {
    ORVYN_LOG_AT(LogLevel::Warn);
}
void logInfo(LogArea area, const char *format, ...) {
    ORVYN_LOG_AT(LogLevel::Info);
}
void logDebug(LogArea area, const char *format, ...) {
    ORVYN_LOG_AT(LogLevel::Debug);
}

#undef ORVYN_LOG_AT

void logNotice(const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    static std::mutex mutex;
    static std::set<std::string> written;
    std::lock_guard lock(mutex);
    // The lock covers both the lookup and the write, so threads with the same notice print it
    // once. Lines are compared after the cut to 511 characters.
    if (written.insert(line).second) std::fprintf(stderr, "orvyn: %s\n", line);
}

}  // namespace orvyn::camera
