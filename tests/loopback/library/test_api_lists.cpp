// The camera list, the virtual device list and the frame information through the C API, against real
// orvyn-camera processes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "api_environment.h"
#include "emulator_process.h"
#include "orvyn_api.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;

namespace {

const bool ready = apiEnvironmentReady;

// EXPECT is used because ASSERT cannot return from a function with a result: a failed query is
// recorded and the caller still gets a list. make_unique value-initialises that list, which is
// what lets a test look at records the call did not fill.
std::unique_ptr<DeviceList> listCameras() {
    auto list = std::make_unique<DeviceList>();
    EXPECT_EQ(cameraDeviceQuery(0, DEVICE_QUERY_LIST, list.get(), sizeof *list), STATUS_SUCCESS);
    return list;
}

std::unique_ptr<VirtualDeviceList> listVirtual() {
    auto list = std::make_unique<VirtualDeviceList>();
    EXPECT_EQ(cameraMulticastControl(0, MC_LIST_VIRTUAL_DEVICES, list.get(), sizeof *list), STATUS_SUCCESS);
    return list;
}

}  // namespace

// The cameras start in the order 3003, 3001, 3002, so a list in order of arrival or of start would
// not pass for a sorted one. One of them runs without a persistent address, so the record
// comparison also covers that setting.
TEST(ApiDeviceList, listsEveryCameraByDeviceIdAsTheDeviceQueryDescribesIt) {
    EmulatorProcess c(testAddress(1), {"--device-id", "3003", "--camera-id", "3"});
    EmulatorProcess a(testAddress(2), {"--device-id", "3001", "--camera-id", "1", "--persistent-ip", "none"});
    EmulatorProcess b(testAddress(3), {"--device-id", "3002", "--camera-id", "2"});
    const auto list = listCameras();
    ASSERT_EQ(list->count, 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list->devices[i].deviceId, 3001 + i);
        DeviceInfo one{};
        // The flag makes the number a device ID instead of a camera ID, so each camera is asked
        // for singly by the ID its place in the list promises.
        ASSERT_EQ(
            cameraDeviceQuery((3001 + i) | SELECT_BY_DEVICE_ID, DEVICE_QUERY_GET_INFO, &one, sizeof one),
            STATUS_SUCCESS);
        // Whole records are compared byte for byte, so a field that only one of the two queries
        // fills in shows up here without being named.
        EXPECT_EQ(std::memcmp(&one, &list->devices[i], sizeof one), 0) << "device " << 3001 + i;
    }
    const DeviceInfo none{};
    EXPECT_EQ(std::memcmp(&list->devices[3], &none, sizeof none), 0) << "records past the count stay zero";
}

TEST(ApiDeviceList, isEmptyWhenNoCameraAnswers) {
    EXPECT_EQ(listCameras()->count, 0u);
}

TEST(ApiVirtualDeviceList, listsTheAddedDevicesByCameraId) {
    int on = 1;
    ASSERT_EQ(cameraMulticastControl(0, MC_SET_PASSIVE_MODE, &on, sizeof on), STATUS_SUCCESS);
    for (int id : {30, 10, 20}) {
        VirtualDeviceConfig d{{127, 0, 0, static_cast<std::uint8_t>(id)}, {239, 1, 1, 1}, id, id / 10};
        ASSERT_EQ(cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &d, sizeof d), STATUS_SUCCESS);
    }
    auto list = listVirtual();
    ASSERT_EQ(list->count, 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list->devices[i].cameraId, 10 * (i + 1));
        EXPECT_EQ(list->devices[i].deviceIp[3], 10 * (i + 1));
        EXPECT_EQ(list->devices[i].errorHandling, i + 1);
    }
    // Only the camera ID is set and the rest stays zero: the ID alone picks the device to remove.
    VirtualDeviceConfig twenty{};
    twenty.cameraId = 20;
    ASSERT_EQ(cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &twenty, sizeof twenty), STATUS_SUCCESS);
    // The earlier list is a snapshot and does not follow the removal, so it has to be fetched
    // again; 30 then moves up to index 1.
    list = listVirtual();
    ASSERT_EQ(list->count, 2u);
    EXPECT_EQ(list->devices[0].cameraId, 10);
    EXPECT_EQ(list->devices[1].cameraId, 30);
}

TEST(ApiFrameInfo, describesEachNewFrameWithItsBlockAndLeaderTimestamp) {
    EmulatorProcess cam(testAddress(4),
                        {"--device-id", "3101", "--width", "64", "--height", "48", "--fps", "25"});
    // One variable serves twice: it goes into cameraOpen as the selector, and the later calls use
    // what cameraOpen leaves in it as the handle.
    std::uint32_t handle = 3101 | SELECT_BY_DEVICE_ID;
    ASSERT_EQ(cameraOpen(&handle, nullptr), STATUS_SUCCESS);
    char *memory = nullptr;
    int id = 0;
    ASSERT_EQ(cameraAllocateBuffer(handle, 64, 48, 24, &memory, &id), STATUS_SUCCESS);
    ASSERT_EQ(cameraActivateBuffer(handle, memory, id), STATUS_SUCCESS);
    FrameInfo info{};
    ASSERT_EQ(cameraGetFrameInfo(handle, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_EQ(info.sequence, 0u) << "no frame before live capture";
    EXPECT_EQ(info.newestSequence, 0u);
    ASSERT_EQ(cameraStartLive(handle, 1), STATUS_SUCCESS);

    std::vector<FrameInfo> frames;
    // Ten frames at 25 fps take about 400 ms. The deadline only keeps a camera that sends nothing
    // from hanging the test; the size check after the loop then reports it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (frames.size() < 10 && std::chrono::steady_clock::now() < deadline) {
        char *current = nullptr;
        // The copy comes before the query, because sequence tells of the frame last handed out
        // here while newestSequence may already be ahead of it.
        ASSERT_EQ(cameraCurrentBuffer(handle, &current), STATUS_SUCCESS);
        ASSERT_EQ(cameraGetFrameInfo(handle, &info, sizeof info), STATUS_SUCCESS);
        if (current) {
            EXPECT_GE(info.newestSequence, info.sequence) << "the newest is never behind the copied";
        }
        // Polling every 2 ms sees a 40 ms frame about twenty times, so only a changed sequence is
        // kept. The pointer stays null until there is a first frame.
        if (current && (frames.empty() || info.sequence != frames.back().sequence)) frames.push_back(info);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(frames.size(), 10u);
    // newestSequence announces a frame before any copy: wait for it to move on, then copy exactly it
    // (or one newer, should the camera be quick).
    FrameInfo announced{};
    // This loop must not call cameraCurrentBuffer: a copy would move sequence along too, and the
    // gap being waited for could close unseen.
    while (std::chrono::steady_clock::now() < deadline + 5s) {
        ASSERT_EQ(cameraGetFrameInfo(handle, &announced, sizeof announced), STATUS_SUCCESS);
        if (announced.newestSequence > announced.sequence) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(announced.newestSequence, announced.sequence) << "no newer frame announced";
    char *current = nullptr;
    ASSERT_EQ(cameraCurrentBuffer(handle, &current), STATUS_SUCCESS);
    ASSERT_EQ(cameraGetFrameInfo(handle, &info, sizeof info), STATUS_SUCCESS);
    EXPECT_GE(info.sequence, announced.newestSequence);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const FrameInfo &f = frames[i];
        EXPECT_EQ(f.tickFrequency, 1000000000u);
        EXPECT_EQ(f.frameRate, 25u);
        EXPECT_EQ(f.complete, 1u);
        EXPECT_EQ(f.missingPackets, 0u);
        EXPECT_NE(f.timestamp, 0u);
        if (i == 0) continue;
        const FrameInfo &p = frames[i - 1];
        EXPECT_GT(f.sequence, p.sequence);
        // Polls may miss a frame on a busy machine, so neighbours in the list can be several
        // blocks apart. Dividing by the block distance evens that out: 80,000,000 ticks over 2
        // blocks are 80 ms, or 40 ms a frame. The tick frequency checked above is what makes a
        // tick a nanosecond.
        const auto blocks = f.blockId - p.blockId;
        EXPECT_EQ(f.sequence - p.sequence, blocks) << "the controller delivers every block";
        // 40 ms a frame at 25 fps, give or take the camera's wake-up on a loaded machine.
        EXPECT_NEAR(double(f.timestamp - p.timestamp) / 1e6 / double(blocks), 40.0, 25.0);
    }
    // Asking again without a new frame describes the same frame.
    FrameInfo again{};
    ASSERT_EQ(cameraStopLive(handle, 1), STATUS_SUCCESS);
    ASSERT_EQ(cameraGetFrameInfo(handle, &again, sizeof again), STATUS_SUCCESS);
    EXPECT_EQ(again.sequence, 0u) << "stopping live capture forgets the frame";
    EXPECT_EQ(again.newestSequence, 0u);
    // Pointer and ID are given back together, as the allocation returned them, while the handle is
    // still open.
    cameraReleaseBuffer(handle, memory, id);
    EXPECT_EQ(cameraClose(handle), STATUS_SUCCESS);
}
