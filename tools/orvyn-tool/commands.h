// The subcommands of orvyn-tool. Each writes its result to `out` and returns normally, or throws
// Failure with the message for the user.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "camera_stream.h"

namespace orvyn::tools {

void listCameras(std::ostream &out, bool json);
void showInfo(std::ostream &out, std::uint32_t deviceId, bool json);

// The camera's features by the names of its GenICam description: the tree with values, access and
// ranges; values by name; NAME=VALUE assignments (a command as NAME=) written under control and read back.
void showFeatures(std::ostream &out, std::uint32_t deviceId, bool json);
void getFeatures(std::ostream &out, std::uint32_t deviceId, const std::vector<std::string> &names, bool json);
void setFeatures(std::ostream &out, std::uint32_t deviceId, const std::vector<std::string> &assignments,
                 bool json);
// The answer of cameraFeatureQuery (JSON text); a Failure starting with `what` when the library fails.
std::string queryFeatures(std::uint32_t deviceId, std::uint32_t query, const std::string &request,
                          const std::string &what);

void setMulticastMode(std::ostream &out, std::uint32_t deviceId, bool on);
void setMulticastGroup(std::ostream &out, std::uint32_t deviceId, const std::string &group);
// Gives the camera `camera` names (its MAC address or IPv4 address) device ID `deviceId`, kept on this
// host; refused when another camera has it, or when the camera keeps its own.
void setDeviceId(std::ostream &out, const std::string &camera, std::uint32_t deviceId);

// "on", "off" or "status" of the local system's passive multicast mode.
void passiveMode(std::ostream &out, const std::string &action);
void listVirtualDevices(std::ostream &out, bool json);
void addVirtualDevice(std::ostream &out, std::uint32_t deviceId, std::int32_t cameraId,
                      std::int32_t errorHandling);
void removeVirtualDevice(std::ostream &out, std::int32_t cameraId);

struct WatchOptions {
    StreamSource source;
    std::optional<double> seconds;  // none: until SIGINT or SIGTERM
    bool json = false;
    bool inPlace = false;  // rewrite one line (a terminal) instead of a line a second
};
void watchStream(std::ostream &out, const WatchOptions &options);

void takeSnapshot(std::ostream &out, const StreamSource &source, const std::string &file,
                  double timeoutSeconds);

}  // namespace orvyn::tools
