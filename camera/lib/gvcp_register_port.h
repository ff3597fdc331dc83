// The node map's register port on a camera's GVCP control channel: 4-byte aligned registers with
// READREG/WRITEREG (every camera answers them), other lengths with READMEM/WRITEMEM on whole words.
#pragma once

#include "genicam/node_map.h"

namespace orvyn::camera {

class GvcpClient;

class GvcpRegisterPort : public genicam::RegisterPort {
public:
    explicit GvcpRegisterPort(GvcpClient &gvcp) : gvcp_(gvcp) {}
    std::string read(std::uint64_t address, std::span<std::uint8_t> out) override;
    std::string write(std::uint64_t address, std::span<const std::uint8_t> data) override;

private:
    GvcpClient &gvcp_;
};

}  // namespace orvyn::camera
