// How an operation inside the library ended; the C API maps each value to one STATUS_* code.
#pragma once

#include "lib/gvcp_client.h"

namespace orvyn::camera {

enum class Outcome {
    Ok,
    InvalidHandle,
    NoCamera,
    Timeout,
    AccessDenied,
    InvalidParameter,
    OutOfMemory,
    NotSupported,
    CameraError,
    Busy,
    FirmwareUploadNeeded,
    FirmwareUploadFailed,
    NoStream,        // a virtual device's group carries no stream of its camera
    PassiveModeOff,  // virtual devices need the passive multicast mode on
};

// A failed control command as an outcome: no ack is a timeout, a refusal keeps its meaning.
inline Outcome outcomeOf(const GvcpResult &r) {
    switch (r.kind) {
        case GvcpResult::Kind::Done:
            return Outcome::Ok;
        case GvcpResult::Kind::Timeout:
            return Outcome::Timeout;
        case GvcpResult::Kind::Refused:
            if (r.status == protocol::GvcpStatus::AccessDenied) return Outcome::AccessDenied;
            if (r.status == protocol::GvcpStatus::InvalidParameter) return Outcome::InvalidParameter;
            return Outcome::CameraError;
        case GvcpResult::Kind::BadAck:
        case GvcpResult::Kind::SocketError:
            return Outcome::CameraError;
    }
    return Outcome::CameraError;
}

}  // namespace orvyn::camera
