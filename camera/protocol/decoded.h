// The result of every decoder: the decoded value, or the reason the input was refused.
#pragma once

#include <utility>
#include <variant>

namespace orvyn::protocol {

template <class T, class Error>
class Decoded {
public:
    Decoded(T value) : v_(std::move(value)) {}
    Decoded(Error error) : v_(error) {}
    explicit operator bool() const { return v_.index() == 0; }
    const T &operator*() const { return std::get<0>(v_); }
    const T *operator->() const { return &std::get<0>(v_); }
    // The reason; only for a result that holds no value.
    Error error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

}  // namespace orvyn::protocol
