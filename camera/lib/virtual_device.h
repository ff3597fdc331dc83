// A virtual device: a real camera's multicast stream received passively; it never takes control.
//
// Opening one reads the real camera's stream registers at its device IP (reads need no control). A
// camera that does not stream (SCP0 = 0), or streams to another address than the virtual device's
// group, fails the open at once with its reason. Otherwise the group is joined at the stream port
// (shared with SO_REUSEADDR) on the library's interface whose subnet holds the camera, for the camera's
// packets only where the kernel allows, and the stream's first leader names the frame size.
//
// A stream whose packets (SCPS0) are larger than that interface's MTU fails the open too: none of its
// frames could come whole.
//
// While open it follows its stream: when no block ended for a few frame periods (200 ms at least),
// whether packets stopped or keep coming in a shape it does not take, it reads the stream registers
// again, at most every 500 ms, and when the port, the packet size or the image size changed for its
// group it binds the new port and carries on with frame slots of the new size (counters go on adding
// up; the sensor information gives the new size, frames larger than the program's image memory are
// never copied into it). A camera that streams to another group keeps the virtual device as it is (no
// frames), logged once, as is a packet size above the MTU. A leader after such a pause may start the
// block ids anew, as a camera that restarted does.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "lib/camera_features.h"
#include "lib/open_camera.h"
#include "lib/outcome.h"
#include "lib/settings.h"
#include "orvyn_api.h"
#include "sys/stoppable_sleep.h"

namespace orvyn::camera {

// Where a virtual device's stream comes from and how it is received.
struct PassiveStream {
    std::uint32_t group = 0;
    std::uint16_t port = 0;
    std::uint32_t interfaceIp = 0;  // the library's address the group is joined on, toward the camera
    std::string interfaceName;      // its interface, and that interface's MTU (0: unknown)
    int interfaceMtu = 0;
    ReceiverConfig receiver;  // its packet size is the stream's SCPS0
};

class PassiveCamera final : public OpenCamera {
public:
    // `client` reads the real camera's registers, `receiver` runs on `stream` from the open on.
    // `features` answer through `client`'s camera.
    PassiveCamera(const Settings &settings, Endpoint device, std::unique_ptr<GvcpClient> client,
                  CameraFeatures features, const SensorInfo &sensor, std::uint32_t cameraId,
                  const PassiveStream &stream, std::unique_ptr<StreamReceiver> receiver);
    ~PassiveCamera() override;

    bool passive() const override { return true; }
    std::uint32_t deviceId() const override { return 0; }
    Outcome startLive(const Settings &) override { return Outcome::Ok; }
    Outcome stopLive() override { return Outcome::Ok; }
    void withFeatures(const std::function<void(CameraFeatures &)> &use) override;

private:
    void follow(const std::stop_token &stop);
    // Reads the stream registers and rebinds when the stream moved within the group.
    void checkStream();
    void note(const std::string &state);  // logs a state of the stream once, when it changes

    Settings settings_;
    PassiveStream stream_;      // touched by the follower thread only, after the open
    sys::Mutex featuresMutex_;  // guards features_: the follower thread reads them, and the C API's calls
    CameraFeatures features_ ORVYN_GUARDED_BY(featuresMutex_);
    std::string noted_;

    sys::StoppableSleep followSleep_;
    std::jthread follower_;  // last: it uses the members above
};

// NoCamera when the camera does not answer at deviceIp; NoStream when it does not stream (SCP0 = 0)
// or no leader from deviceIp comes within settings.streamWait; StreamElsewhere when it streams to
// another address than the group; NotSupported for a format other than RGB8.
Outcome openVirtualDevice(const Settings &settings, const VirtualDeviceConfig &device,
                          std::shared_ptr<OpenCamera> &camera);

}  // namespace orvyn::camera
