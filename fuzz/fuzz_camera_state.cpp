// The emulated camera's --state file: any bytes are loaded as orvyn-camera loads them. Whatever the
// loader keeps must be in range, and the settings then saved must load back whole and equal.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "emulator/camera_options.h"
#include "emulator/persistent_state.h"
#include "fuzz_records.h"
#include "fuzz_scratch.h"

using namespace orvyn::fuzz;
using namespace orvyn::emulator;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    removeScratchFolderAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string input = (scratchFolder() / "input.json").string();
    writeFile(input, data, size);
    const LoadResult loaded = loadSettings(input);
    const LoadedSettings &f = loaded.settings;
    if (f.cameraId) ORVYN_FUZZ_CHECK(*f.cameraId >= 1 && *f.cameraId <= 254);
    if (f.multicastIp) ORVYN_FUZZ_CHECK(isMulticast(*f.multicastIp));
    if (f.userName) ORVYN_FUZZ_CHECK(f.userName->size() <= 16);

    // What the camera starts with when the file is all it has; main saves it straight away.
    PersistentSettings s;
    s.persistentIp = f.persistentIp.value_or(s.persistentIp);
    s.persistentSubnet = f.persistentSubnet.value_or(s.persistentSubnet);
    s.persistentGateway = f.persistentGateway.value_or(s.persistentGateway);
    s.cameraId = f.cameraId.value_or(s.cameraId);
    s.multicastEnabled = f.multicastEnabled.value_or(s.multicastEnabled);
    s.multicastIp = f.multicastIp.value_or(s.multicastIp);
    s.firmwareVersion = f.firmwareVersion.value_or(s.firmwareVersion);
    s.userName = f.userName.value_or(s.userName);

    const std::string saved = (scratchFolder() / "saved.json").string();
    ORVYN_FUZZ_CHECK(saveSettings(saved, s));
    const LoadResult back = loadSettings(saved);
    ORVYN_FUZZ_CHECK(back.problem.empty());
    const LoadedSettings &b = back.settings;
    ORVYN_FUZZ_CHECK(b.persistentIp.value_or(~0u) == s.persistentIp);
    ORVYN_FUZZ_CHECK(b.persistentSubnet == s.persistentSubnet && b.persistentGateway == s.persistentGateway);
    ORVYN_FUZZ_CHECK(b.cameraId == s.cameraId && b.multicastEnabled == s.multicastEnabled);
    ORVYN_FUZZ_CHECK(b.multicastIp == s.multicastIp && b.firmwareVersion == s.firmwareVersion);
    ORVYN_FUZZ_CHECK(b.userName == s.userName);
    return 0;
}
