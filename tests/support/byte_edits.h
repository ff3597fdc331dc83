// Small edits of a valid datagram that turn it into a malformed one, for the codecs' refusal tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvyn::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes withByte(Bytes b, std::size_t i, std::uint8_t v) {
    b[i] = v;
    return b;
}
inline Bytes truncated(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}
inline Bytes extended(Bytes b, std::size_t n) {
    b.resize(b.size() + n, 0);
    return b;
}

}  // namespace orvyn::testing
