// A minimal GenICam description of the camera, so generic GigE Vision tools can read its features.
#pragma once

#include <string>

#include "emulator/camera_options.h"

namespace orvyn::emulator {

std::string genicamXml(const CameraOptions &options);
// The First URL text naming where `xml` lies in camera memory: "Local:<name>;<hex address>;<hex length>".
std::string genicamUrl(const std::string &xml);

}  // namespace orvyn::emulator
