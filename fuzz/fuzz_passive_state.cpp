// The passive multicast state file: any bytes in place of it, then the registry's reads and changes as
// the library makes them. A read that succeeds holds only valid, distinct virtual devices; a change
// that succeeds leaves a file that reads back sound, damaged or not before.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_records.h"
#include "fuzz_scratch.h"
#include "lib/passive_registry.h"

using namespace orvyn::fuzz;
using namespace orvyn::camera;

namespace {

void checkSound(const PassiveState &state) {
    ORVYN_FUZZ_CHECK(state.passiveMode == 0 || state.passiveMode == 1);
    for (std::size_t i = 0; i < state.virtualDevices.size(); ++i) {
        ORVYN_FUZZ_CHECK(isValidVirtualDevice(state.virtualDevices[i]));
        for (std::size_t j = 0; j < i; ++j)
            ORVYN_FUZZ_CHECK(state.virtualDevices[i].cameraId != state.virtualDevices[j].cameraId);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    removeScratchFolderAtExit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    PassiveRegistry registry(scratchFolder() / "state");
    PassiveState before;
    ORVYN_FUZZ_CHECK(registry.read(before) == Outcome::Ok);  // creates the folder
    writeFile(registry.statePath(), data, size);

    PassiveState state;
    const Outcome read = registry.read(state);
    ORVYN_FUZZ_CHECK(read == Outcome::Ok || read == Outcome::StateFileError);
    if (read == Outcome::Ok) checkSound(state);
    int mode = -1;
    ORVYN_FUZZ_CHECK(registry.getPassiveMode(mode) == read);
    VirtualDeviceConfig found{};
    const std::int32_t someId = state.virtualDevices.empty() ? 7 : state.virtualDevices.front().cameraId;
    const Outcome find = registry.findVirtualDevice(someId, found);
    ORVYN_FUZZ_CHECK(find == (read != Outcome::Ok            ? Outcome::StateFileError
                              : state.virtualDevices.empty() ? Outcome::NotFound
                                                             : Outcome::Ok));

    // The changes a client makes; the first that succeeds must leave a sound file behind.
    const VirtualDeviceConfig device{{127, 0, 0, 9}, {239, 1, 2, 3}, 200, ERROR_HANDLING_MERGE_ON_NEW};
    const Outcome removed = registry.removeVirtualDevice(someId);
    ORVYN_FUZZ_CHECK(
        removed == (read == Outcome::Ok && !state.virtualDevices.empty() ? Outcome::Ok : Outcome::NotFound));
    ORVYN_FUZZ_CHECK(registry.setPassiveMode(size & 1) == Outcome::Ok);
    PassiveState after;
    ORVYN_FUZZ_CHECK(registry.read(after) == Outcome::Ok);
    checkSound(after);
    ORVYN_FUZZ_CHECK(after.passiveMode == static_cast<int>(size & 1));
    const Outcome added = registry.addVirtualDevice(device);
    ORVYN_FUZZ_CHECK(added == ((size & 1) == 0 ? Outcome::PassiveModeOff : Outcome::Ok) ||
                     added == Outcome::AlreadyExists);
    ORVYN_FUZZ_CHECK(registry.read(after) == Outcome::Ok);
    checkSound(after);
    return 0;
}
