// Takes frames of one camera through the C API as a program does: the camera found by its address in the
// device list, opened by its device ID, RGB24 memory, live capture; each complete frame is written as it
// came, RGB8 rows without padding, to FOLDER/BLOCKID.rgb (its GVSP block ID from cameraGetFrameInfo).
// Usage: orvyn-api-capture CAMERA_IP FRAMES FOLDER
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "net/ipv4.h"
#include "orvyn_api.h"

namespace {

// Prints the failed step in the same "name ! ..." form as the other failures and hands back 3, so
// main can leave with one return statement. Exit code 2 stays apart for wrong arguments.
int fail(const char *what, int status) {
    std::printf("%s ! status %d\n", what, status);
    return 3;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: orvyn-api-capture CAMERA_IP FRAMES FOLDER\n");
        return 2;
    }
    const auto ip = orvyn::net::parseIpv4(argv[1]);
    if (!ip) {
        std::fprintf(stderr, "%s is no IPv4 address\n", argv[1]);
        return 2;
    }
    const int wanted = std::atoi(argv[2]);
    const std::string folder = argv[3];

    // The size passed is that of the whole record, sizeof *list; sizeof list would give only the
    // size of the pointer.
    auto list = std::make_unique<DeviceList>();
    if (int s = cameraDeviceQuery(0, DEVICE_QUERY_LIST, list.get(), sizeof *list); s != STATUS_SUCCESS)
        return fail("list", s);
    std::uint32_t deviceId = 0;
    // Bounded by the array's capacity as well as by the reported count, so a count larger than the
    // array never reads past it. The loop does not stop at a match: with two entries at one
    // address the later one wins.
    for (std::uint32_t i = 0; i < list->count && i < DEVICE_LIST_CAPACITY; ++i) {
        if (orvyn::net::ipv4FromBytes(list->devices[i].currentIp) == *ip)
            deviceId = list->devices[i].deviceId;
    }
    // Zero stands both for no entry at that address and for an entry that carries no device ID, so
    // either case ends here.
    if (deviceId == 0) {
        std::printf("list ! no camera with a device ID at %s\n", argv[1]);
        return 3;
    }
    std::printf("device ID = %u\n", deviceId);

    // The same variable goes in as the selector and comes back as the handle that the later calls
    // use. The flag marks the number as a device ID.
    std::uint32_t handle = deviceId | SELECT_BY_DEVICE_ID;
    if (int s = cameraOpen(&handle, nullptr); s != STATUS_SUCCESS) return fail("open", s);
    SensorInfo sensor{};
    if (int s = cameraReadSensorInfo(handle, &sensor); s != STATUS_SUCCESS) return fail("sensor", s);
    std::printf("open = %u x %u format 0x%08X\n", sensor.maxWidth, sensor.maxHeight, sensor.pixelFormat);
    const int w = static_cast<int>(sensor.maxWidth), h = static_cast<int>(sensor.maxHeight);
    char *memory = nullptr;
    int memoryId = 0;
    if (int s = cameraAllocateBuffer(handle, w, h, 24, &memory, &memoryId); s != STATUS_SUCCESS)
        return fail("allocate", s);
    if (int s = cameraActivateBuffer(handle, memory, memoryId); s != STATUS_SUCCESS)
        return fail("activate", s);
    if (int s = cameraSetColorMode(handle, COLOR_MODE_RGB24); s != STATUS_SUCCESS)
        return fail("colour mode", s);
    if (int s = cameraStartLive(handle, 1); s != STATUS_SUCCESS) return fail("live", s);

    // The set both counts the frames and drops repeats: polling can meet the same frame several
    // times.
    std::set<std::uint64_t> blocks;
    int result = 0;
    // Ten seconds for all wanted frames together, not for each one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (static_cast<int>(blocks.size()) < wanted && std::chrono::steady_clock::now() < until) {
        char *current = nullptr;
        FrameInfo info{};
        // The order matters: the frame information is read only once there is an image, and the
        // block ID is inserted last, so an incomplete frame is neither counted nor written.
        if (cameraCurrentBuffer(handle, &current) == STATUS_SUCCESS && current &&
            cameraGetFrameInfo(handle, &info, sizeof info) == STATUS_SUCCESS && info.complete &&
            blocks.insert(info.blockId).second) {
            const std::string path = folder + "/" + std::to_string(info.blockId) + ".rgb";
            std::FILE *out = std::fopen(path.c_str(), "wb");
            // Widened before multiplying, so the product is not computed in int. A 640 x 480 frame
            // gives 921600 bytes.
            const std::size_t bytes = std::size_t(w) * h * 3;
            // Closing is checked too, since buffered bytes may reach the disk only then. The block
            // is already in the set at this point, so the count alone could look sufficient;
            // result carries the failure to the exit code.
            if (!out || std::fwrite(current, 1, bytes, out) != bytes || std::fclose(out) != 0) {
                std::printf("write ! %s\n", path.c_str());
                result = 3;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("frames = %zu complete\n", blocks.size());
    // The status is kept rather than acted on at once, so the memory is released and the camera
    // closed even when stopping fails.
    const int stopped = cameraStopLive(handle, 1);
    (void)cameraReleaseBuffer(handle, memory, memoryId);
    const int closed = cameraClose(handle);
    if (stopped != STATUS_SUCCESS) return fail("stop", stopped);
    if (closed != STATUS_SUCCESS) return fail("close", closed);
    return result != 0 || static_cast<int>(blocks.size()) < wanted ? 3 : 0;
}
