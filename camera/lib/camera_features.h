// What the library needs of any GigE Vision camera, through the features its GenICam description names
// (SFNC): the image's size and pixel format, the payload size, the frame rate, and acquisition started
// and stopped with the transport parameters locked meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "genicam/node_map.h"
#include "lib/gvcp_client.h"
#include "lib/outcome.h"

namespace orvyn::camera {

class GvcpRegisterPort;

struct SensorFeatures {
    std::uint32_t width = 0, height = 0;
    std::uint32_t pixelFormat = 0;  // PFNC value of PixelFormat's entry
    std::uint32_t offsetX = 0, offsetY = 0;
    std::uint32_t payloadSize = 0;    // bytes per block: PayloadSize, else width x height x the format's bits
    std::optional<double> frameRate;  // AcquisitionFrameRate, where the camera has it
};

class CameraFeatures {
public:
    // Reads the description of the camera `gvcp` talks to (from the cache under `cacheDir` when it holds
    // it) and answers through `gvcp`, which must outlive this.
    // A failure to read it is answered as the error and, through `failure`, how GVCP went.
    static genicam::Result<CameraFeatures> open(GvcpClient &gvcp, const std::filesystem::path &cacheDir,
                                                GvcpResult *failure = nullptr);
    // The same on a description and a port already at hand.
    CameraFeatures(genicam::NodeMap map, std::unique_ptr<genicam::RegisterPort> port);
    // On the camera's GVCP channel: failures keep how GVCP went (see outcomeOf).
    CameraFeatures(genicam::NodeMap map, std::unique_ptr<GvcpRegisterPort> port);

    genicam::Result<SensorFeatures> sensor();
    // AcquisitionMode Continuous (where it can be set), TLParamsLocked 1 (where present), AcquisitionStart.
    genicam::Status startAcquisition();
    // AcquisitionStop, then TLParamsLocked 0; both are tried (but for a camera that did not answer the
    // first), the first failure is answered.
    genicam::Status stopAcquisition();

    // AcquisitionFrameRate in whole frames per second; 0 where the camera has none readable (or one
    // below 1).
    std::uint32_t frameRate();

    genicam::NodeMap &nodeMap() { return map_; }
    // The tries and timeout of register reads and writes on the camera's GVCP channel from now on
    // (nullopt: the client's own); nothing on another port.
    void setRegisterAttempts(std::optional<Attempts> attempts);

    // What an error of these features means for the library's caller: a port failure keeps how the
    // camera answered on GVCP (no answer: Timeout; refused: AccessDenied or CameraError), anything else
    // is the camera's description not giving what the library needs (CameraError).
    Outcome outcomeOf(const genicam::Error &error) const;
    // How the last failed register access went on GVCP (Done when none failed, or the port is not GVCP).
    GvcpResult portFailure() const;

private:
    std::unique_ptr<genicam::RegisterPort> port_;
    GvcpRegisterPort *gvcpPort_ = nullptr;  // port_, when it is the camera's GVCP channel
    genicam::NodeMap map_;
};

}  // namespace orvyn::camera
