// A thousand cycles through the C API leave this process's descriptors, threads and resident memory
// where they were after a warm-up: open, Start Live (a frame), Stop Live, close; and adding and
// removing a virtual device.
#include <gtest/gtest.h>

#include <iostream>

#include "live_support.h"
#include "resilience_support.h"

using namespace orvyn::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kCycles = 1000;
constexpr int kWarmUp = 20;
// Allocator arenas and caches settle within the warm-up; what a cycle leaked would show a thousandfold
// (a receiver's batch buffers alone are 4 MiB, its frame slots 9 KiB each).
constexpr std::size_t kResidentSlack = 4u << 20;

void expectNoGrowth(const ProcessResources &start, const ProcessResources &end) {
    expectResourcesLevel(start, end, kResidentSlack);
    std::cout << "descriptors " << start.descriptors << " -> " << end.descriptors << ", threads "
              << start.threads << " -> " << end.threads << ", resident KiB " << start.residentBytes / 1024
              << " -> " << end.residentBytes / 1024 << "\n";
}

}  // namespace

TEST(ResourceCycles, openStartStopCloseThousandTimesLeavesNothingBehind) {
    const int deviceId = 5401;
    // Small frames at a high rate, so each cycle sees its first frame within milliseconds.
    EmulatorProcess cam(testAddress(1), {"--device-id", std::to_string(deviceId), "--width", "64", "--height",
                                         "48", "--fps", "200", "--packet-size", "1500"});
    std::optional<ProcessResources> start;
    for (int i = 0; i < kWarmUp + kCycles; ++i) {
        if (i == kWarmUp) start = processResources();
        SCOPED_TRACE("cycle " + std::to_string(i));
        std::uint32_t handle = deviceId | SELECT_BY_DEVICE_ID;
        ASSERT_EQ(cameraOpen(&handle, nullptr), STATUS_SUCCESS);
        char *memory = nullptr;
        int memoryId = 0;
        ASSERT_EQ(cameraAllocateBuffer(handle, 64, 48, 24, &memory, &memoryId), STATUS_SUCCESS);
        ASSERT_EQ(cameraActivateBuffer(handle, memory, memoryId), STATUS_SUCCESS);
        ASSERT_EQ(cameraStartLive(handle, 1), STATUS_SUCCESS);
        char *current = nullptr;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!current && std::chrono::steady_clock::now() < deadline) {
            ASSERT_EQ(cameraCurrentBuffer(handle, &current), STATUS_SUCCESS);
            if (!current) std::this_thread::sleep_for(1ms);
        }
        ASSERT_NE(current, nullptr) << "a frame in every cycle";
        ASSERT_EQ(cameraStopLive(handle, 1), STATUS_SUCCESS);
        ASSERT_EQ(cameraReleaseBuffer(handle, memory, memoryId), STATUS_SUCCESS);
        ASSERT_EQ(cameraClose(handle), STATUS_SUCCESS);
    }
    expectNoGrowth(*start, settledResources(*start));
}

TEST(ResourceCycles, addRemoveVirtualDeviceThousandTimesLeavesNothingBehind) {
    ASSERT_EQ(setInt(MC_SET_PASSIVE_MODE, 1), STATUS_SUCCESS);
    VirtualDeviceConfig device =
        virtualDevice(testAddress(2), testGroup(2), 77, ERROR_HANDLING_IGNORE_ERRORS);
    std::optional<ProcessResources> start;
    for (int i = 0; i < kWarmUp + kCycles; ++i) {
        if (i == kWarmUp) start = processResources();
        SCOPED_TRACE("cycle " + std::to_string(i));
        ASSERT_EQ(cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &device, sizeof device), STATUS_SUCCESS);
        ASSERT_EQ(cameraMulticastControl(0, MC_ADD_VIRTUAL_DEVICE, &device, sizeof device),
                  STATUS_ALREADY_EXISTS);
        ASSERT_EQ(cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &device, sizeof device),
                  STATUS_SUCCESS);
    }
    expectNoGrowth(*start, settledResources(*start));
    EXPECT_EQ(cameraMulticastControl(0, MC_REMOVE_VIRTUAL_DEVICE, &device, sizeof device), STATUS_NOT_FOUND)
        << "the registry is empty again";
    int mode = -1;
    EXPECT_EQ(cameraMulticastControl(0, MC_GET_PASSIVE_MODE, &mode, sizeof mode), STATUS_SUCCESS);
    EXPECT_EQ(mode, 1);
}
