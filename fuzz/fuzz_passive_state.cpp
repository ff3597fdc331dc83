// The passive multicast state file: any bytes in place of it, then the registry's reads and changes as
// the library makes them. A read that succeeds holds only valid, distinct virtual devices; a change
// that succeeds leaves a file that reads back sound, damaged or not before.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_records.h"
#include "lib/passive_registry.h"

using namespace orvyn::camera;

namespace {

const std::filesystem::path &folder() {
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orvyn-fuzz-passive-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        return std::filesystem::path(tmpl) / "state";
    }();
    return dir;
}

void writeFile(const std::filesystem::path &path, const std::uint8_t *data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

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
    (void)folder();  // made before the clean-up is registered, so it is still there when that runs
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder().parent_path(), ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    PassiveRegistry registry(folder());
    PassiveState before;
    ORVYN_FUZZ_CHECK(registry.read(before) == RegistryStatus::Ok);  // creates the folder
    writeFile(registry.statePath(), data, size);

    PassiveState state;
    const RegistryStatus read = registry.read(state);
    ORVYN_FUZZ_CHECK(read == RegistryStatus::Ok || read == RegistryStatus::StateFileError);
    if (read == RegistryStatus::Ok) checkSound(state);
    int mode = -1;
    ORVYN_FUZZ_CHECK(registry.getPassiveMode(mode) == read);
    VirtualDeviceConfig found{};
    const std::int32_t someId = state.virtualDevices.empty() ? 7 : state.virtualDevices.front().cameraId;
    const RegistryStatus find = registry.findVirtualDevice(someId, found);
    ORVYN_FUZZ_CHECK(find == (read != RegistryStatus::Ok     ? RegistryStatus::StateFileError
                              : state.virtualDevices.empty() ? RegistryStatus::NotFound
                                                             : RegistryStatus::Ok));

    // The changes a client makes; the first that succeeds must leave a sound file behind.
    const VirtualDeviceConfig device{{127, 0, 0, 9}, {239, 1, 2, 3}, 200, ERROR_HANDLING_MERGE_ON_NEW};
    const RegistryStatus removed = registry.removeVirtualDevice(someId);
    ORVYN_FUZZ_CHECK(removed == (read == RegistryStatus::Ok && !state.virtualDevices.empty()
                                     ? RegistryStatus::Ok
                                     : RegistryStatus::NotFound));
    ORVYN_FUZZ_CHECK(registry.setPassiveMode(size & 1) == RegistryStatus::Ok);
    PassiveState after;
    ORVYN_FUZZ_CHECK(registry.read(after) == RegistryStatus::Ok);
    checkSound(after);
    ORVYN_FUZZ_CHECK(after.passiveMode == static_cast<int>(size & 1));
    const RegistryStatus added = registry.addVirtualDevice(device);
    ORVYN_FUZZ_CHECK(added == ((size & 1) == 0 ? RegistryStatus::PassiveModeOff : RegistryStatus::Ok) ||
                     added == RegistryStatus::AlreadyExists);
    ORVYN_FUZZ_CHECK(registry.read(after) == RegistryStatus::Ok);
    checkSound(after);
    return 0;
}
