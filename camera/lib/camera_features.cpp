// The standard features of any camera, read and written through its node map.
#include "lib/camera_features.h"

#include <limits>

#include "lib/camera_description.h"
#include "lib/gvcp_register_port.h"

namespace orvyn::camera {

using genicam::Error;
using genicam::makeError;

namespace {

// A feature's value as an unsigned 32-bit number, with the feature named in the error.
genicam::Result<std::uint32_t> unsigned32(genicam::NodeMap &map, const char *name) {
    auto v = map.integer(name);
    if (!v) return v.error();
    if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max())
        return makeError(Error::Reason::OutOfRange,
                         std::string(name) + " reads " + std::to_string(*v) + ", which no image can have");
    return static_cast<std::uint32_t>(*v);
}

bool present(genicam::NodeMap &map, const char *name) {
    auto a = map.access(name);
    return a && *a != genicam::Access::NotImplemented;
}

}  // namespace

CameraFeatures::CameraFeatures(genicam::NodeMap map, std::unique_ptr<genicam::RegisterPort> port)
    : port_(std::move(port)), map_(std::move(map)) {
    map_.setPort(port_.get());
}

CameraFeatures::CameraFeatures(genicam::NodeMap map, std::unique_ptr<GvcpRegisterPort> port)
    : CameraFeatures(std::move(map), std::unique_ptr<genicam::RegisterPort>(std::move(port))) {
    gvcpPort_ = static_cast<GvcpRegisterPort *>(port_.get());
}

genicam::Result<CameraFeatures> CameraFeatures::open(GvcpClient &gvcp, const std::filesystem::path &cacheDir,
                                                     GvcpResult *failure) {
    auto port = std::make_unique<GvcpRegisterPort>(gvcp);
    auto description = readCameraDescription(*port, cacheDir);
    if (!description) {
        if (failure) *failure = port->lastFailure();
        return description.error();
    }
    auto map = genicam::NodeMap::load(description->xml);
    if (!map) {
        return makeError(map.error().reason, "the camera's description (" + description->url +
                                                 ") is refused: " + map.error().message);
    }
    return CameraFeatures(std::move(*map), std::move(port));
}

GvcpResult CameraFeatures::portFailure() const {
    return gvcpPort_ ? gvcpPort_->lastFailure() : GvcpResult{};
}

Outcome CameraFeatures::outcomeOf(const genicam::Error &error) const {
    if (error.reason == Error::Reason::Port && !portFailure()) return camera::outcomeOf(portFailure());
    return Outcome::CameraError;
}

genicam::Result<SensorFeatures> CameraFeatures::sensor() {
    SensorFeatures s;
    auto width = unsigned32(map_, "Width");
    if (!width) return width.error();
    auto height = unsigned32(map_, "Height");
    if (!height) return height.error();
    auto format = unsigned32(map_, "PixelFormat");
    if (!format) return format.error();
    s.width = *width, s.height = *height, s.pixelFormat = *format;
    for (auto [name, field] : {std::pair{"OffsetX", &s.offsetX}, std::pair{"OffsetY", &s.offsetY}}) {
        if (!present(map_, name)) continue;
        auto v = unsigned32(map_, name);
        if (!v) return v.error();
        *field = *v;
    }
    if (present(map_, "PayloadSize")) {
        auto payload = unsigned32(map_, "PayloadSize");
        if (!payload) return payload.error();
        s.payloadSize = *payload;
    } else {
        // PFNC keeps the bits per pixel in bits 16..23.
        const std::uint64_t bits = (s.pixelFormat >> 16) & 0xFF;
        const std::uint64_t bytes = (std::uint64_t{s.width} * s.height * bits + 7) / 8;
        if (bytes > std::numeric_limits<std::uint32_t>::max())
            return makeError(Error::Reason::OutOfRange, "the image of " + std::to_string(s.width) + " x " +
                                                            std::to_string(s.height) + " is too large");
        s.payloadSize = static_cast<std::uint32_t>(bytes);
    }
    if (present(map_, "AcquisitionFrameRate")) {
        auto rate = map_.floating("AcquisitionFrameRate");
        if (rate) s.frameRate = *rate;
    }
    return s;
}

std::uint32_t CameraFeatures::frameRate() {
    if (auto a = map_.access("AcquisitionFrameRate"); !a || !genicam::readable(*a)) return 0;
    auto v = map_.floating("AcquisitionFrameRate");
    return v && *v >= 1 && *v < 1e6 ? static_cast<std::uint32_t>(*v) : 0;
}

void CameraFeatures::setRegisterAttempts(std::optional<Attempts> attempts) {
    if (gvcpPort_) gvcpPort_->setAttempts(attempts);
}

genicam::Status CameraFeatures::startAcquisition() {
    if (auto a = map_.access("AcquisitionMode"); a && genicam::writable(*a)) {
        if (auto s = map_.setEnumeration("AcquisitionMode", "Continuous"); !s) return s;
    }
    if (present(map_, "TLParamsLocked")) {
        if (auto s = map_.setInteger("TLParamsLocked", 1); !s) return s;
    }
    auto started = map_.execute("AcquisitionStart");
    if (!started && present(map_, "TLParamsLocked")) (void)map_.setInteger("TLParamsLocked", 0);
    return started;
}

genicam::Status CameraFeatures::stopAcquisition() {
    auto stopped = map_.execute("AcquisitionStop");
    // A camera that did not answer is not asked again: a stop must not wait out one try per write.
    if (!stopped && portFailure().kind == GvcpResult::Kind::Timeout) return stopped;
    if (present(map_, "TLParamsLocked")) {
        auto unlocked = map_.setInteger("TLParamsLocked", 0);
        if (stopped && !unlocked) return unlocked;
    }
    return stopped;
}

}  // namespace orvyn::camera
