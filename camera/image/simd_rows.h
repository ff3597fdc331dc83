// Row kernels of the pixel conversions in 16-pixel blocks with SSSE3, chosen at run time where the CPU has
// it. Each returns how many leading pixels it did; the scalar code does the rest, with the same results
// to the bit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvyn::image::simd {

// Whether this CPU runs the kernels below; where it does not, each does nothing and returns 0.
bool available();

// A grey row of 8-bit samples into RGB8.
std::size_t greyRow(const std::uint8_t *src, std::size_t n, std::uint8_t *out);

// RGB8 pixels with their first and third bytes swapped (BGR8 to RGB8).
std::size_t swapRedBlue(const std::uint8_t *src, std::size_t n, std::uint8_t *out);

// 4:2:2 pixel pairs (U Y0 V Y1 when `uyvy`, else Y0 U Y1 V) into RGB8; n counts pixels.
std::size_t yuv422Row(const std::uint8_t *src, std::size_t n, bool uyvy, std::uint8_t *out);

// Little-endian 16-bit samples to 8 bits: (v & mask) >> shift.
std::size_t narrowRow(const std::uint8_t *src, std::size_t n, std::uint32_t mask, std::uint32_t shift,
                      std::uint8_t *out);

// Little-endian 16-bit samples of `bits` bits (8..16) over the whole 16-bit range: (v & mask) shifted to
// the top, its high bits repeated below it.
std::size_t widenRow(const std::uint8_t *src, std::size_t n, std::uint32_t bits, std::uint8_t *out);

// A Bayer row on padded 8-bit rows (u, c, d as for the scalar kernel): `red` says whether the row holds
// red sites, `greenFirst` whether its first site is green.
std::size_t bayerRow(const std::uint8_t *u, const std::uint8_t *c, const std::uint8_t *d, std::size_t w,
                     bool red, bool greenFirst, std::uint8_t *out);

}  // namespace orvyn::image::simd
