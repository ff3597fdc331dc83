// What the tools report when something fails: the message for the user and, when the camera library
// said no, its status.
#pragma once

#include <stdexcept>
#include <string>

#include "status_text.h"

namespace orvyn::tools {

class Failure : public std::runtime_error {
public:
    // A failure of the library: the message ends with the status's name, number and meaning.
    Failure(const std::string &what, int status)
        : std::runtime_error(what + ": " + statusText(status)), status_(status) {}
    // A failure the tool found itself (a check the library does not make).
    explicit Failure(const std::string &what) : std::runtime_error(what) {}

    // The library's status, or -1 when the tool found the failure itself.
    int status() const { return status_; }

private:
    int status_ = -1;
};

// Throws a Failure naming `what` when `status` is not STATUS_SUCCESS.
inline void check(int status, const std::string &what) {
    if (status != STATUS_SUCCESS) throw Failure(what, status);
}

}  // namespace orvyn::tools
