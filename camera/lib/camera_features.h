// What the library needs of any GigE Vision camera, through the features its GenICam description names
// (SFNC): the image's size and pixel format, the payload size, the frame rate, and acquisition started
// and stopped with the transport parameters locked meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "genicam/node_map.h"

namespace orvyn::camera {

class GvcpClient;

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
    static genicam::Result<CameraFeatures> open(GvcpClient &gvcp, const std::filesystem::path &cacheDir);
    // The same on a description and a port already at hand.
    CameraFeatures(genicam::NodeMap map, std::unique_ptr<genicam::RegisterPort> port);

    genicam::Result<SensorFeatures> sensor();
    // AcquisitionMode Continuous (where it can be set), TLParamsLocked 1 (where present), AcquisitionStart.
    genicam::Status startAcquisition();
    // AcquisitionStop, then TLParamsLocked 0; both are tried, the first failure is answered.
    genicam::Status stopAcquisition();

    genicam::NodeMap &nodeMap() { return map_; }

private:
    std::unique_ptr<genicam::RegisterPort> port_;
    genicam::NodeMap map_;
};

}  // namespace orvyn::camera
