// Log lines of the library: to stderr as "orvyn: <text>", each of one area at one level, shown when
// ORVYN_LOG asks for that area at that level or a more detailed one.
//
// ORVYN_LOG holds a comma-separated list of "area:level" items ("stream:debug,control:info"); a bare
// level sets every area ("warn,stream:debug"), and "all" names every area too. Levels, from the
// fewest lines to the most: off, error, warn, info, debug. Later items win. Areas not named stay off.
// Unset, empty or "0": nothing is logged. Any other value that is not such a list (e.g. "1"): every
// area at info.
#pragma once

#include <string_view>

namespace orvyn::camera {

enum class LogLevel { Off, Error, Warn, Info, Debug };

enum class LogArea {
    Settings,   // the ORVYN_* settings read at start
    Discovery,  // finding cameras
    Control,    // GVCP commands, control, heartbeat, firmware upload, open and close
    Stream,     // stream sockets, live capture, virtual devices and their streams
    Registry,   // the state files: passive multicast state, the cameras this host keeps numbers for
};
inline constexpr int kLogAreaCount = 5;

// Sets every area's level from an ORVYN_LOG value (null: unset). Until the first call the value of
// ORVYN_LOG in the environment applies.
void configureLogging(const char *spec);
// Whether a line of `area` at `level` is shown; for work that only a log line needs.
bool logEnabled(LogArea area, LogLevel level);

void logError(LogArea area, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logWarn(LogArea area, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logInfo(LogArea area, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logDebug(LogArea area, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A setting that cannot work (a bad ORVYN_INTERFACE): written as "orvyn: <text>" whatever ORVYN_LOG
// says, each distinct line once per process, since the program's own message cannot name the cause.
void logNotice(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvyn::camera
