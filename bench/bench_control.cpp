// Control path of the camera library against a real orvyn-camera on loopback: the programs' start-up
// read (device query and multicast reads) of a present camera, and how fast an absent one is reported.
// Targets: device query of a present camera within 2 ms median; an absent camera within 300 ms.
#include <benchmark/benchmark.h>

#include <memory>

#include "api_environment.h"
#include "emulator_process.h"
#include "orvyn_api.h"

using namespace orvyn::testing;

namespace {

constexpr std::uint32_t kDevice = 1001 | SELECT_BY_DEVICE_ID;

EmulatorProcess &camera() {
    static EmulatorProcess cam(testAddress(1), {"--device-id", "1001"});
    return cam;
}

void deviceQueryPresentCamera(benchmark::State &state) {
    camera();
    DeviceInfo info{};
    for (auto _ : state) {
        if (cameraDeviceQuery(kDevice, DEVICE_QUERY_GET_INFO, &info, sizeof info) != STATUS_SUCCESS) {
            state.SkipWithError("device query failed");
            break;
        }
        benchmark::DoNotOptimize(info);
    }
}

void startupReadPresentCamera(benchmark::State &state) {
    camera();
    DeviceInfo info{};
    int support = 0, enabled = 0;
    std::uint8_t ip[4];
    for (auto _ : state) {
        int s = cameraDeviceQuery(kDevice, DEVICE_QUERY_GET_INFO, &info, sizeof info);
        s |= cameraMulticastControl(kDevice, MC_GET_MULTICAST_SUPPORT, &support, 4);
        s |= cameraMulticastControl(kDevice, MC_GET_MULTICAST_ENABLED, &enabled, 4);
        s |= cameraMulticastControl(kDevice, MC_GET_MULTICAST_IP, ip, 4);
        if (s != STATUS_SUCCESS) {
            state.SkipWithError("start-up read failed");
            break;
        }
    }
}

void deviceQueryAbsentCamera(benchmark::State &state) {
    camera();  // another camera answers; the one asked for does not exist
    DeviceInfo info{};
    for (auto _ : state) {
        if (cameraDeviceQuery(1999 | SELECT_BY_DEVICE_ID, DEVICE_QUERY_GET_INFO, &info, sizeof info) !=
            STATUS_NO_CAMERA) {
            state.SkipWithError("absent camera not reported as absent");
            break;
        }
    }
}

}  // namespace

BENCHMARK(deviceQueryPresentCamera)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(startupReadPresentCamera)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(deviceQueryAbsentCamera)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
