// One camera this program has open, as the C API's calls see it: its control client, sensor, image
// memory and colour mode, and the stream it receives while live. Two kinds share it: a real camera
// this program controls (ControllerCamera) and a virtual device that receives a real camera's
// multicast stream passively (PassiveCamera). Closing one stops its stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/camera_features.h"
#include "lib/colour_mode.h"
#include "lib/gvcp_client.h"
#include "lib/image_memory.h"
#include "lib/outcome.h"
#include "lib/settings.h"
#include "lib/stream_receiver.h"
#include "orvyn_api.h"
#include "sys/thread_safety.h"

namespace orvyn::camera {

class OpenCamera {
public:
    virtual ~OpenCamera();
    OpenCamera(const OpenCamera &) = delete;
    OpenCamera &operator=(const OpenCamera &) = delete;

    GvcpClient &client() { return *client_; }
    Endpoint endpoint() const { return endpoint_; }
    virtual bool passive() const = 0;
    // A virtual device has no device ID of its own: 0.
    virtual std::uint32_t deviceId() const = 0;
    std::uint32_t cameraId() const { return cameraId_; }
    // A virtual device's changes when its stream changes image size.
    SensorInfo sensorInfo() const;

    // Image memory and colour mode; each call locks the camera itself.
    Outcome allocateBuffer(int width, int height, int bitsPerPixel, char *&memory, int &id);
    Outcome activateBuffer(char *memory, int id);
    Outcome releaseBuffer(char *memory, int id);
    // RGB24 (the mode every open starts in), the camera's own bytes, or grey as 16 bits for a grey camera.
    Outcome setColorMode(int mode);

    // A real camera streams from startLive to stopLive, a virtual device from its open to its close
    // (start and stop only succeed).
    virtual Outcome startLive(const Settings &settings) = 0;
    virtual Outcome stopLive() = 0;
    // FEATURE_QUERY_* through this camera's own connection and control (see cameraFeatureQuery); a
    // virtual device has no features of its own: NotSupported.
    virtual Outcome featureQuery(std::uint32_t /*query*/, std::string_view /*request*/,
                                 std::string & /*answer*/) {
        return Outcome::NotSupported;
    }
    // Copies the newest finished frame into the activated memory and returns it (null before the
    // first frame or when not live).
    Outcome currentBuffer(char *&memory);
    // What describes the frame the newest currentBuffer returned (sequence 0 before any).
    FrameView copiedFrame();
    // The sequence of the newest finished frame, which currentBuffer would copy (0: none, not live).
    std::uint64_t newestSequence();
    // The camera's timestamp ticks per second (bootstrap registers) and frame rate (its
    // AcquisitionFrameRate), read once (0 when the camera does not say).
    struct Timing {
        std::uint64_t tickFrequency = 0;
        std::uint32_t frameRate = 0;
    };
    Timing timing();
    // Runs `use` on the camera's features (its description's node map) under the lock that guards
    // them; not with the camera's own lock held.
    virtual void withFeatures(const std::function<void(CameraFeatures &)> &use) = 0;
    // Counters of every stream this camera ran, the running one included.
    StreamStats streamStats();
    bool streamed();

protected:
    OpenCamera(Endpoint endpoint, std::unique_ptr<GvcpClient> client, const SensorInfo &sensor,
               std::uint32_t cameraId);

    // While live: Ok, or why the stream gives no frames any more.
    virtual Outcome liveOutcome() ORVYN_REQUIRES(mutex_) { return Outcome::Ok; }
    // The stream that runs from now on, and the end of it (its counters are kept).
    void beginStream(std::unique_ptr<StreamReceiver> receiver) ORVYN_REQUIRES(mutex_);
    void endStream() ORVYN_REQUIRES(mutex_);
    void setSensorInfo(const SensorInfo &sensor);
    bool live() const ORVYN_REQUIRES(mutex_) { return receiver_ != nullptr; }
    const StreamReceiver *receiver() const ORVYN_REQUIRES(mutex_) { return receiver_.get(); }

    sys::Mutex mutex_;  // guards the memory, the colour mode and the stream

private:
    Endpoint endpoint_;
    std::unique_ptr<GvcpClient> client_;
    mutable sys::Mutex sensorMutex_;  // sensor_ alone, so it is read under mutex_ or without it
    SensorInfo sensor_ ORVYN_GUARDED_BY(sensorMutex_);
    std::uint32_t cameraId_;

    ImageMemory memory_ ORVYN_GUARDED_BY(mutex_);
    ColourMode colourMode_ ORVYN_GUARDED_BY(mutex_) = ColourMode::Rgb24;
    std::unique_ptr<StreamReceiver> receiver_ ORVYN_GUARDED_BY(mutex_);
    StreamStats pastStats_ ORVYN_GUARDED_BY(mutex_) = {};  // of streams that ended
    bool streamed_ ORVYN_GUARDED_BY(mutex_) = false;
    // Memory id the newest copy went into, and that frame's sequence.
    int copiedInto_ ORVYN_GUARDED_BY(mutex_) = 0;
    std::uint64_t copiedSequence_ ORVYN_GUARDED_BY(mutex_) = 0;
    FrameView copiedFrame_ ORVYN_GUARDED_BY(mutex_) = {};
    std::optional<Timing> timing_ ORVYN_GUARDED_BY(mutex_);
};

}  // namespace orvyn::camera
