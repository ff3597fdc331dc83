// The node map's register port on a camera's GVCP control channel: 4-byte aligned registers with
// READREG/WRITEREG (every camera answers them), other lengths with READMEM/WRITEMEM on whole words.
// The node map sees a failure as text; the GVCP result of the last failed call is kept beside it, so
// the library still tells a camera that stopped answering (a timeout) from one that refused.
#pragma once

#include <optional>

#include "genicam/node_map.h"
#include "lib/gvcp_client.h"

namespace orvyn::camera {

class GvcpRegisterPort : public genicam::RegisterPort {
public:
    explicit GvcpRegisterPort(GvcpClient &gvcp) : gvcp_(gvcp) {}
    std::string read(std::uint64_t address, std::span<std::uint8_t> out) override;
    std::string write(std::uint64_t address, std::span<const std::uint8_t> data) override;
    // How the last call that failed went on the wire (Done when none has failed, or when the last
    // failure was an address beyond the camera's space and so never sent).
    const GvcpResult &lastFailure() const { return lastFailure_; }
    // The tries and timeout of every READREG and WRITEREG from now on (nullopt: the client's own), for
    // a caller that knows the camera may not answer (a reboot).
    void setAttempts(std::optional<Attempts> attempts) { attempts_ = attempts; }

private:
    std::string failed(const GvcpResult &r, const char *command);
    std::string beyondSpace();

    GvcpClient &gvcp_;
    GvcpResult lastFailure_;
    std::optional<Attempts> attempts_;
};

}  // namespace orvyn::camera
