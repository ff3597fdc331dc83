// Library log lines.
#include "lib/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace orvyn::camera {

namespace {
std::atomic<bool> logging{false};
}

void setLogging(bool on) {
    logging = on;
}
bool loggingOn() {
    return logging;
}

void logLine(const char *format, ...) {
    if (!logging) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "orvyn: %s\n", line);
}

}  // namespace orvyn::camera
