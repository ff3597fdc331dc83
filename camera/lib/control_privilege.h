// The control channel privilege (CCP) this program holds on one camera: taken once, kept by a
// heartbeat thread, taken back when the camera dropped it (the program stalled or the link was down
// past the camera's heartbeat timeout) and nobody else took it meanwhile, freed with one try when the
// privilege goes. A camera that is gone frees control by itself once the beats stop.
//
// Movable: the state the heartbeat thread shares stays where it is, so an open can take control and
// hand the privilege to the camera it opened.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "lib/gvcp_client.h"

namespace orvyn::camera {

class ControlPrivilege {
public:
    // How the privilege stands, as the last take or beat saw it.
    enum class Standing {
        Held,          // this program controls the camera
        Lost,          // the camera dropped control (or it was never taken); not taken back yet
        TakenByOther,  // another program controls the camera now
    };
    // Run on the heartbeat thread after it took control back: the camera dropped its stream with it.
    using OnRetaken = std::function<void()>;

    ControlPrivilege() = default;  // holds nothing
    explicit ControlPrivilege(GvcpClient &client);
    ~ControlPrivilege();
    ControlPrivilege(ControlPrivilege &&other) noexcept;
    ControlPrivilege &operator=(ControlPrivilege &&other) noexcept;

    // Writes CCP with every try of the client; the privilege is held from then on when it succeeds.
    GvcpResult take();
    // take() again, for a privilege that was lost; false when the camera refuses or does not answer.
    bool retake();
    Standing standing() const;
    bool lost() const { return standing() != Standing::Held; }

    // Starts the heartbeat: a CCP read every `period`, for a camera whose heartbeat timeout is
    // `timeout`. `onRetaken` must not destroy the privilege.
    void keep(std::chrono::milliseconds period, std::chrono::milliseconds timeout, OnRetaken onRetaken);

private:
    struct State;  // shared with the heartbeat thread
    std::unique_ptr<State> state_;
};

}  // namespace orvyn::camera
