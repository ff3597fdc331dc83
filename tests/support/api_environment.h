// Points the camera library of this test process at its own GVCP port and state folder, before the
// library reads its settings (at its first call).
#pragma once

#include <cstdlib>
#include <string>

#include "emulator_process.h"

namespace orvyn::testing {

inline TempDir &apiStateDir() {
    static TempDir dir;
    return dir;
}

inline const bool apiEnvironmentReady = [] {
    ::setenv("ORVYN_GVCP_PORT", std::to_string(processPort()).c_str(), 1);
    ::setenv("ORVYN_INTERFACE", "127.0.0.1", 1);
    ::setenv("ORVYN_STATE_DIR", apiStateDir().path().c_str(), 1);
    return true;
}();

// The same environment, with a virtual device waiting only 1.5 s for its stream, so cases that start
// none stay quick.
inline bool shortStreamWaitEnvironment() {
    ::setenv("ORVYN_STREAM_WAIT_MS", "1500", 1);
    return apiEnvironmentReady;
}

}  // namespace orvyn::testing
