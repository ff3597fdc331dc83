// A camera's GenICam description: found by its URL register, read from its memory with READMEM,
// unzipped when zipped, and kept in the host's cache so the next open does not read it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "genicam/result.h"

namespace orvyn::camera {

class GvcpClient;
class GvcpRegisterPort;

struct CameraDescription {
    std::string xml;
    std::string url;  // the URL text it was found by
    bool fromCache = false;
    std::filesystem::path cacheFile;  // where it is kept (empty when nothing is cached)
    std::string cacheWarning;         // the cache could not be written: why (the description is fine)
};

// How the reader reaches the camera's memory: `read(address, out)` fills `out` (a multiple of 4 bytes)
// and returns an empty string, or what failed.
using MemoryReader = std::function<std::string(std::uint32_t address, std::span<std::uint8_t> out)>;

// The largest description (zipped or not) the library reads.
inline constexpr std::size_t kMaxDescriptionBytes = 32u << 20;

// Reads the description the First URL names (the Second when the First is not a Local: one), from the
// cache under `cacheDir` when it holds it (an empty `cacheDir` caches nothing).
genicam::Result<CameraDescription> readCameraDescription(const MemoryReader &read,
                                                         const std::filesystem::path &cacheDir);
// Through `port`, which keeps the GVCP result of a read that failed.
genicam::Result<CameraDescription> readCameraDescription(GvcpRegisterPort &port,
                                                         const std::filesystem::path &cacheDir);
genicam::Result<CameraDescription> readCameraDescription(GvcpClient &gvcp,
                                                         const std::filesystem::path &cacheDir);

}  // namespace orvyn::camera
