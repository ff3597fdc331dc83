// What every call of the operating-system layer answers: its value, or the error that says why there is
// none, with the errno of the failed system call where there is one.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <variant>

namespace orvyn::sys {

struct Error {
    std::string text;  // what failed, as a message for the user shows it
    int number = 0;    // the failed call's errno; 0 when no system call failed (a check of this layer)
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    explicit operator bool() const { return v_.index() == 0; }
    const T &operator*() const & { return std::get<0>(v_); }
    T &operator*() & { return std::get<0>(v_); }
    T &&operator*() && { return std::get<0>(std::move(v_)); }
    const T *operator->() const { return &std::get<0>(v_); }
    T *operator->() { return &std::get<0>(v_); }
    // The error; only for a result that holds no value.
    const Error &error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// A result without a value: done, or the error.
struct Done {};
using Status = Result<Done>;

// The error of the system call that just failed: "`what`: " and the text of errno (`number` when given).
inline Error systemError(const std::string &what, int number = errno) {
    return Error{what + ": " + std::strerror(number), number};
}

}  // namespace orvyn::sys
