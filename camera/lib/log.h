// Log lines of the library: to stderr, and only when ORVYN_LOG asks for them.
#pragma once

namespace orvyn::camera {

void setLogging(bool on);
bool loggingOn();
void logLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace orvyn::camera
