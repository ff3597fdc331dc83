// What every call of the GenICam layer answers: a value, or an error that says why there is none.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace orvyn::genicam {

struct Error {
    enum class Reason {
        UnknownNode,     // no node of that name (or a reference to one the description lacks)
        WrongType,       // the node cannot give or take a value of that kind
        NotImplemented,  // pIsImplemented says no
        NotAvailable,    // pIsAvailable says no
        Locked,          // pIsLocked says yes, or the access mode forbids a write
        NotReadable,     // write-only
        OutOfRange,      // outside Min/Max, off the Inc grid, no such enum entry, too long a string
        ReferenceLoop,   // a node depends on itself, or a chain deeper than the evaluation limit
        TooComplex,      // an evaluation needed more steps than the limit
        Parse,           // the description or a formula cannot be read
        Arithmetic,      // division by zero, a value that does not fit
        Port,            // the register port failed
    };
    Reason reason = Reason::Parse;
    std::string message;
};

const char *reasonName(Error::Reason reason);

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    explicit operator bool() const { return v_.index() == 0; }
    const T &operator*() const { return std::get<0>(v_); }
    T &operator*() { return std::get<0>(v_); }
    const T *operator->() const { return &std::get<0>(v_); }
    T *operator->() { return &std::get<0>(v_); }
    const Error &error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// A result without a value: done, or the error.
struct Done {};
using Status = Result<Done>;

inline Error makeError(Error::Reason reason, std::string message) {
    return Error{reason, std::move(message)};
}

}  // namespace orvyn::genicam
