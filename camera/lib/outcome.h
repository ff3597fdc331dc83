// How an operation inside the library ended, and the STATUS_* code the C API answers for each.
#pragma once

#include "lib/gvcp_client.h"
#include "orvyn_api.h"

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
    NoStream,         // a virtual device's group carries no stream of its camera
    StreamElsewhere,  // its camera streams to another address than the virtual device's group
    PassiveModeOff,   // virtual devices need the passive multicast mode on
    AlreadyExists,    // a virtual device with that camera ID is there already
    NotFound,         // no virtual device with that camera ID
    StateFileError,   // the state folder or file cannot be used, or the file is damaged
};

// The one mapping of outcomes to the C API's STATUS_* codes.
inline int toApiStatus(Outcome o) {
    switch (o) {
        case Outcome::Ok:
            return STATUS_SUCCESS;
        case Outcome::InvalidHandle:
            return STATUS_INVALID_HANDLE;
        case Outcome::NoCamera:
            return STATUS_NO_CAMERA;
        case Outcome::Timeout:
            return STATUS_TIMEOUT;
        case Outcome::AccessDenied:
            return STATUS_ACCESS_DENIED;
        case Outcome::InvalidParameter:
            return STATUS_INVALID_PARAMETER;
        case Outcome::OutOfMemory:
            return STATUS_OUT_OF_MEMORY;
        case Outcome::NotSupported:
            return STATUS_NOT_SUPPORTED;
        case Outcome::CameraError:
            return STATUS_CAMERA_ERROR;
        case Outcome::Busy:
            return STATUS_BUSY;
        case Outcome::FirmwareUploadNeeded:
            return STATUS_FIRMWARE_UPLOAD_NEEDED;
        case Outcome::FirmwareUploadFailed:
            return STATUS_FIRMWARE_UPLOAD_FAILED;
        case Outcome::NoStream:
            return STATUS_NO_STREAM;
        case Outcome::StreamElsewhere:
            return STATUS_STREAM_ELSEWHERE;
        case Outcome::PassiveModeOff:
            return STATUS_PASSIVE_MODE_OFF;
        case Outcome::AlreadyExists:
            return STATUS_ALREADY_EXISTS;
        case Outcome::NotFound:
            return STATUS_NOT_FOUND;
        case Outcome::StateFileError:
            return STATUS_STATE_FILE_ERROR;
    }
    return STATUS_CAMERA_ERROR;
}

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
