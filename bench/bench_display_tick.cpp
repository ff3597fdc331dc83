// The cost of one display tick of the shared live view at 1280 x 1024, 1920 x 1200 and 3840 x 2160: the
// library's copy of the newest frame (cameraCurrentBuffer), grabFrame (that copy and the QImage),
// drawFrame into a view of the master's (640 x 480) and the client's (694 x 520) size, the whole tick, and
// the tick with the repaint of the view that it causes. A real orvyn-camera streams to the camera library.
// Target: a tick within 5 ms at 1920 x 1200, a quarter of the 20 ms between ticks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <QApplication>
#include <QGraphicsScene>
#include <QGraphicsView>

#include "api_environment.h"
#include "camera_state.h"
#include "emulator_process.h"
#include "live_view.h"
#include "orvyn_api.h"

using namespace orvyn::testing;

namespace {

// One orvyn-camera of the given size, opened through the C API with live capture on, as a window
// holds it. Two buffers of image memory take turns as the active one: the library copies a frame
// again into memory that has not seen it, so every tick pays the full copy, as a tick after a new
// frame does.
class LiveCamera {
public:
    LiveCamera(int width, int height, std::uint32_t deviceId)
        : width_(width),
          height_(height),
          emulator_(testAddress(static_cast<int>(deviceId % 100)),
                    {"--device-id", std::to_string(deviceId), "--width", std::to_string(width), "--height",
                     std::to_string(height), "--fps", "30", "--packet-size", "65535"}) {
        std::uint32_t handle = deviceId | SELECT_BY_DEVICE_ID;
        if (cameraOpen(&handle, nullptr) != STATUS_SUCCESS) throw std::runtime_error("cameraOpen failed");
        state_.cameraHandle = handle;
        cameraReadSensorInfo(handle, &state_.sensorInfo);
        if (state_.initDisplayMode({}) != 0 || state_.imageBuffer == nullptr)
            throw std::runtime_error("initDisplayMode failed");
        buffers_[0] = {state_.imageBuffer, state_.imageBufferId};
        if (cameraAllocateBuffer(handle, width, height, 24, &buffers_[1].memory, &buffers_[1].id) != 0)
            throw std::runtime_error("second image memory not allocated");
        cameraStartLive(handle, 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            char *frame = nullptr;
            cameraCurrentBuffer(handle, &frame);
            if (frame) break;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no frame within 20 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    LiveCamera(const LiveCamera &) = delete;
    LiveCamera &operator=(const LiveCamera &) = delete;
    ~LiveCamera() {
        cameraStopLive(state_.cameraHandle, 1);
        cameraReleaseBuffer(state_.cameraHandle, buffers_[1].memory, buffers_[1].id);
        state_.imageBuffer = buffers_[0].memory;
        state_.imageBufferId = buffers_[0].id;
        state_.closeCamera();
        emulator_.stop();
    }

    bool is(int width, int height) const { return width == width_ && height == height_; }
    orvyn::CameraState &state() { return state_; }

    // Makes the other buffer the active image memory, so the next cameraCurrentBuffer copies.
    void switchBuffer() {
        next_ ^= 1;
        cameraActivateBuffer(state_.cameraHandle, buffers_[next_].memory, buffers_[next_].id);
        state_.imageBuffer = buffers_[next_].memory;
    }

private:
    struct Memory {
        char *memory = nullptr;
        int id = 0;
    };
    int width_, height_;
    EmulatorProcess emulator_;
    orvyn::CameraState state_;
    Memory buffers_[2];
    int next_ = 0;
};

// One camera at a time streams, so the two sizes do not share the machine.
std::unique_ptr<LiveCamera> current;

// A frame size and, for the drawing cases, the size of the display view.
struct Case {
    int width, height, viewWidth, viewHeight;
};

LiveCamera *liveCamera(benchmark::State &state, const Case &c) {
    const int width = c.width, height = c.height;
    if (current && current->is(width, height)) return current.get();
    current.reset();
    try {
        current = std::make_unique<LiveCamera>(width, height, static_cast<std::uint32_t>(width + 1));
    } catch (const std::exception &e) {
        state.SkipWithError(e.what());
        return nullptr;
    }
    return current.get();
}

// The form's display view: a QGraphicsView of that size with the window's scene on it.
struct Display {
    QGraphicsScene scene;
    QGraphicsView view;
    explicit Display(const Case &c) {
        view.setScene(&scene);
        view.resize(c.viewWidth, c.viewHeight);
        view.show();
        QApplication::processEvents();
    }
};

void libraryCopy(benchmark::State &state, Case c) {
    LiveCamera *camera = liveCamera(state, c);
    if (!camera) return;
    for (auto _ : state) {
        state.PauseTiming();
        camera->switchBuffer();
        state.ResumeTiming();
        char *frame = nullptr;
        cameraCurrentBuffer(camera->state().cameraHandle, &frame);
        if (!frame) {
            state.SkipWithError("cameraCurrentBuffer delivered no memory");
            break;
        }
        benchmark::DoNotOptimize(frame);
    }
    state.counters["MB_per_tick"] = static_cast<double>(c.width) * c.height * 3 / 1e6;
}

void grabFrame(benchmark::State &state, Case c) {
    LiveCamera *camera = liveCamera(state, c);
    if (!camera) return;
    for (auto _ : state) {
        state.PauseTiming();
        camera->switchBuffer();
        state.ResumeTiming();
        QImage image = orvyn::grabFrame(camera->state());
        if (image.isNull()) {
            state.SkipWithError("grabFrame gave a null image");
            break;
        }
        benchmark::DoNotOptimize(image);
    }
}

void drawFrame(benchmark::State &state, Case c) {
    LiveCamera *camera = liveCamera(state, c);
    if (!camera) return;
    const QImage image = orvyn::grabFrame(camera->state());
    Display display(c);
    for (auto _ : state) orvyn::drawFrame(&display.scene, &display.view, image);
    if (display.scene.items().size() != 1) state.SkipWithError("the scene does not hold one picture");
}

// captureFrame: grabFrame, then drawFrame with the picture.
void tick(benchmark::State &state, Case c) {
    LiveCamera *camera = liveCamera(state, c);
    if (!camera) return;
    Display display(c);
    for (auto _ : state) {
        state.PauseTiming();
        camera->switchBuffer();
        state.ResumeTiming();
        orvyn::drawFrame(&display.scene, &display.view, orvyn::grabFrame(camera->state()));
    }
    if (display.scene.items().size() != 1) state.SkipWithError("the scene does not hold one picture");
}

// The tick and the repaint of the view that the changed scene asks for, as the event loop runs it.
void tickAndPaint(benchmark::State &state, Case c) {
    LiveCamera *camera = liveCamera(state, c);
    if (!camera) return;
    Display display(c);
    for (auto _ : state) {
        state.PauseTiming();
        camera->switchBuffer();
        state.ResumeTiming();
        orvyn::drawFrame(&display.scene, &display.view, orvyn::grabFrame(camera->state()));
        QApplication::processEvents();
    }
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    (void)apiEnvironmentReady;
    int qtArgc = 1;
    QApplication app(qtArgc, argv);

    // Size by size, so each camera starts once.
    using Fn = void (*)(benchmark::State &, Case);
    for (auto [w, h] : {std::pair{1280, 1024}, std::pair{1920, 1200}, std::pair{3840, 2160}}) {
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        for (auto [name, fn, views] : {std::tuple<const char *, Fn, bool>{"libraryCopy", libraryCopy, false},
                                       {"grabFrame", grabFrame, false},
                                       {"drawFrame", drawFrame, true},
                                       {"tick", tick, true},
                                       {"tickAndPaint", tickAndPaint, true}}) {
            for (auto [vw, vh] : views ? std::vector<std::pair<int, int>>{{640, 480}, {694, 520}}
                                       : std::vector<std::pair<int, int>>{{0, 0}}) {
                std::string label = std::string(name) + "/" + size;
                if (views) label += "/view:" + std::to_string(vw) + "x" + std::to_string(vh);
                benchmark::RegisterBenchmark(label.c_str(), fn, Case{w, h, vw, vh})
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime()
                    ->Repetitions(5)
                    ->ReportAggregatesOnly(true);
            }
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    current.reset();  // stops live capture and the camera process
    benchmark::Shutdown();
    return 0;
}
