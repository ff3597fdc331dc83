// The camera API's statuses as text for messages of programs without Qt: the constant's name, its
// number and what it means.
#pragma once

#include <string>

#include "orvyn_api.h"

namespace orvyn {

// Returns string literals, which live as long as the program, so the caller may keep the pointer
// and must not free it. No input gives null, which lets statusText build a std::string from the
// result directly.
inline const char *statusName(int status) {
    switch (status) {
        case STATUS_SUCCESS:
            return "STATUS_SUCCESS";
        case STATUS_INVALID_HANDLE:
            return "STATUS_INVALID_HANDLE";
        case STATUS_NO_CAMERA:
            return "STATUS_NO_CAMERA";
        case STATUS_TIMEOUT:
            return "STATUS_TIMEOUT";
        case STATUS_ACCESS_DENIED:
            return "STATUS_ACCESS_DENIED";
        case STATUS_INVALID_PARAMETER:
            return "STATUS_INVALID_PARAMETER";
        case STATUS_OUT_OF_MEMORY:
            return "STATUS_OUT_OF_MEMORY";
        case STATUS_NOT_SUPPORTED:
            return "STATUS_NOT_SUPPORTED";
        case STATUS_CAMERA_ERROR:
            return "STATUS_CAMERA_ERROR";
        case STATUS_ALREADY_EXISTS:
            return "STATUS_ALREADY_EXISTS";
        case STATUS_NOT_FOUND:
            return "STATUS_NOT_FOUND";
        case STATUS_PASSIVE_MODE_OFF:
            return "STATUS_PASSIVE_MODE_OFF";
        case STATUS_STATE_FILE_ERROR:
            return "STATUS_STATE_FILE_ERROR";
        case STATUS_NO_STREAM:
            return "STATUS_NO_STREAM";
        case STATUS_BUSY:
            return "STATUS_BUSY";
        case STATUS_STREAM_ELSEWHERE:
            return "STATUS_STREAM_ELSEWHERE";
        case STATUS_FIRMWARE_UPLOAD_NEEDED:
            return "STATUS_FIRMWARE_UPLOAD_NEEDED";
        case STATUS_FIRMWARE_UPLOAD_FAILED:
            return "STATUS_FIRMWARE_UPLOAD_FAILED";
        // A number without a case still gets a text, and statusText prints the number beside it,
        // so it is not lost.
        default:
            return "unknown status";
    }
}

// Switches over the same constants as statusName. A status added to the header needs a case in
// both, or its message will pair a proper name with the default meaning. The texts start in lower
// case and have no full stop because they follow a colon.
inline const char *statusMeaning(int status) {
    switch (status) {
        case STATUS_SUCCESS:
            return "success";
        case STATUS_INVALID_HANDLE:
            return "the handle names no open camera";
        // Differs from STATUS_NOT_FOUND below, which speaks of virtual devices alone.
        case STATUS_NO_CAMERA:
            return "no camera or virtual device answers for that number";
        case STATUS_TIMEOUT:
            return "the camera stopped answering";
        // The camera is held by another program here; STATUS_BUSY is for a camera that this same
        // program has open.
        case STATUS_ACCESS_DENIED:
            return "another program controls the camera";
        case STATUS_INVALID_PARAMETER:
            return "a value is out of range";
        case STATUS_OUT_OF_MEMORY:
            return "image memory could not be allocated";
        case STATUS_NOT_SUPPORTED:
            return "this camera library does not offer it";
        case STATUS_CAMERA_ERROR:
            return "the camera refused the request";
        case STATUS_ALREADY_EXISTS:
            return "a virtual device with that camera ID exists already";
        case STATUS_NOT_FOUND:
            return "no virtual device with that camera ID";
        case STATUS_PASSIVE_MODE_OFF:
            return "the passive multicast mode is off";
        // The two adjacent literals are joined into one by the compiler; the space at the end of
        // the first keeps the words apart.
        case STATUS_STATE_FILE_ERROR:
            return "a state file of the library (passive multicast state, or the cameras this host keeps "
                   "device IDs for) cannot be used";
        case STATUS_NO_STREAM:
            return "the multicast group carries no stream";
        case STATUS_BUSY:
            return "this program has that camera open already";
        case STATUS_STREAM_ELSEWHERE:
            return "the camera streams to another address than the group";
        case STATUS_FIRMWARE_UPLOAD_NEEDED:
            return "the camera needs a firmware upload";
        case STATUS_FIRMWARE_UPLOAD_FAILED:
            return "the firmware upload failed";
        // Together with the default of statusName, a number n without a case reads "unknown status
        // (n): not a status of this header".
        default:
            return "not a status of this header";
    }
}

// "STATUS_NO_CAMERA (2): no camera or virtual device answers for that number"
inline std::string statusText(int status) {
    // The first operand is made a std::string because two C strings cannot be added with +; from
    // there each + appends to a string.
    return std::string(statusName(status)) + " (" + std::to_string(status) + "): " + statusMeaning(status);
}

}  // namespace orvyn
