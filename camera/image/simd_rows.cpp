// SSSE3 row kernels: three 16-byte planes are interleaved into 48 bytes of RGB8 with byte shuffles; the
// Bayer sums run in 16-bit lanes, so every rounding matches the scalar formulas.
#include "image/simd_rows.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <array>

namespace orvyn::image::simd {
namespace {

// Converts runs of samples in whole vector steps and returns how many were done, so the caller's
// scalar loop carries on from that index. Each public entry point picks its kernel by a processor
// check made once at start-up, and answers 0 without SSSE3 or on another architecture, which
// leaves the whole run to the scalar code. Both halves can write parts of the same row, so the
// kernels must agree with the scalar formulas bit for bit. The target attribute allows SSSE3 in
// the marked functions alone; the rest needs no such processor.
#define ORVYN_SSSE3 __attribute__((target("ssse3")))

// For output block j (bytes 16j..16j+15) and plane k, where each output byte takes its sample from;
// 0x80 leaves it zero for the other planes to fill.
struct InterleaveMasks {
    // The aligned load in mask() faults off a 16-byte boundary; each innermost array is 16 bytes,
    // so aligning the first aligns all nine.
    alignas(16) std::array<std::array<std::array<std::uint8_t, 16>, 3>, 3> m{};
};

constexpr InterleaveMasks makeMasks() {
    InterleaveMasks masks;
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k)
            for (int b = 0; b < 16; ++b) {
                // g is the byte's place in the 48-byte output: its plane is g % 3 and its pixel g
                // / 3. For j = 1, b = 0, g is 16, so the byte comes from plane 1, sample 5, and
                // planes 0 and 2 hold 0x80 there.
                const int g = 16 * j + b;
                masks.m[j][k][b] = static_cast<std::uint8_t>(g % 3 == k ? g / 3 : 0x80);
            }
    return masks;
}

constexpr InterleaveMasks kMasks = makeMasks();

ORVYN_SSSE3 inline __m128i mask(int j, int k) {
    return _mm_load_si128(reinterpret_cast<const __m128i *>(kMasks.m[j][k].data()));
}

// Writes 48 bytes at `out`. In each output byte just one of the three shuffles carries a sample
// and the others give zero, so OR merges them without mixing.
ORVYN_SSSE3 inline void interleave(__m128i r, __m128i g, __m128i b, std::uint8_t *out) {
    for (int j = 0; j < 3; ++j) {
        const __m128i o =
            _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mask(j, 0)), _mm_shuffle_epi8(g, mask(j, 1))),
                         _mm_shuffle_epi8(b, mask(j, 2)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * j), o);
    }
}

ORVYN_SSSE3 inline __m128i load(const std::uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// (a + b + c + d + 2) >> 2 per byte, summed in 16-bit lanes.
ORVYN_SSSE3 inline __m128i mean4(__m128i a, __m128i b, __m128i c, __m128i d) {
    // Four bytes plus 2 reach at most 1022, so a 16-bit lane cannot overflow, and the mean fits a
    // byte again. Nested byte averages would round differently: 0, 1, 0, 0 would give 1, where
    // this gives 3 >> 2 = 0.
    const __m128i z = _mm_setzero_si128(), two = _mm_set1_epi16(2);
    __m128i lo = _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z)),
                               _mm_add_epi16(_mm_unpacklo_epi8(c, z), _mm_unpacklo_epi8(d, z)));
    __m128i hi = _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z)),
                               _mm_add_epi16(_mm_unpackhi_epi8(c, z), _mm_unpackhi_epi8(d, z)));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, two), 2);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, two), 2);
    return _mm_packus_epi16(lo, hi);
}

// Works bit by bit, a where m is set and b elsewhere, so each mask byte must be 0x00 or 0xFF.
ORVYN_SSSE3 inline __m128i select(__m128i m, __m128i a, __m128i b) {
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
}

ORVYN_SSSE3 std::size_t greyRowSsse3(const std::uint8_t *src, std::size_t n, std::uint8_t *out) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = load(src + i);
        interleave(v, v, v, out + 3 * i);
    }
    return i;
}

// Five pixels (15 bytes) a step from a 16-byte load; the 16th byte stored is the next step's first.
ORVYN_SSSE3 std::size_t swapRedBlueSsse3(const std::uint8_t *src, std::size_t n, std::uint8_t *out) {
    const __m128i swap = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    std::size_t i = 0;
    // The bound counts the 16 bytes loaded and stored, not the 15 used: with n = 5 nothing is
    // done, with n = 6 one step runs and 5 is returned. The extra byte is stored unswapped, so the
    // next step or the caller's loop has to overwrite it.
    for (; 3 * i + 16 <= 3 * n; i += 5)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * i), _mm_shuffle_epi8(load(src + 3 * i), swap));
    return i;
}

// Sixteen pixels a step: lumas to one register, each pair's chroma to 16-bit lanes, the chroma terms as
// 32-bit dot products (14-bit fixed point, as the scalar code), each term used for both pixels of its pair.
ORVYN_SSSE3 std::size_t yuv422RowSsse3(const std::uint8_t *src, std::size_t n, bool uyvy, std::uint8_t *out) {
    const char o = uyvy ? 1 : 0;  // where the first luma lies
    const char u = uyvy ? 0 : 1, v = uyvy ? 2 : 3;
    const char z = static_cast<char>(0x80);
    const __m128i lumas =
        _mm_setr_epi8(o, o + 2, o + 4, o + 6, o + 8, o + 10, o + 12, o + 14, z, z, z, z, z, z, z, z);
    // Each chroma byte lands in the low half of a 16-bit lane with a zero above it, four lanes a
    // load, ready for the signed subtraction of the bias.
    const __m128i us = _mm_setr_epi8(u, z, u + 4, z, u + 8, z, u + 12, z, z, z, z, z, z, z, z, z);
    const __m128i vs = _mm_setr_epi8(v, z, v + 4, z, v + 8, z, v + 12, z, z, z, z, z, z, z, z, z);
    const __m128i bias = _mm_set1_epi16(128), round = _mm_set1_epi32(8192), zero = _mm_setzero_si128();
    // The weights lie in (cb, cr) order to match the interleaved lanes. With 14 fraction bits the
    // largest, 29032, still fits a signed 16-bit lane; one more bit would not.
    const __m128i toRed = _mm_setr_epi16(0, 22970, 0, 22970, 0, 22970, 0, 22970);
    const __m128i toGreen = _mm_setr_epi16(5638, 11700, 5638, 11700, 5638, 11700, 5638, 11700);
    const __m128i toBlue = _mm_setr_epi16(29032, 0, 29032, 0, 29032, 0, 29032, 0);
    // Eight pair terms from two halves; the arithmetic shift rounds down for negative sums too.
    // For cr = 127 the red term is (22970 * 127 + 8192) >> 14 = 178.
    auto term = [&](__m128i lo, __m128i hi, __m128i k) ORVYN_SSSE3 {
        const __m128i a = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(lo, k), round), 14);
        const __m128i b = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(hi, k), round), 14);
        return _mm_packs_epi32(a, b);
    };
    // Unpacking t with itself doubles each term for the two pixels of its pair. The unsigned pack
    // does the clamping: 200 + 178 becomes 255, a negative sum 0.
    auto plane = [&](__m128i yLo, __m128i yHi, __m128i t) ORVYN_SSSE3 {
        return _mm_packus_epi16(_mm_add_epi16(yLo, _mm_unpacklo_epi16(t, t)),
                                _mm_add_epi16(yHi, _mm_unpackhi_epi16(t, t)));
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i a = load(src + 2 * i), b = load(src + 2 * i + 16);
        const __m128i y = _mm_unpacklo_epi64(_mm_shuffle_epi8(a, lumas), _mm_shuffle_epi8(b, lumas));
        const __m128i cb =
            _mm_sub_epi16(_mm_unpacklo_epi64(_mm_shuffle_epi8(a, us), _mm_shuffle_epi8(b, us)), bias);
        const __m128i cr =
            _mm_sub_epi16(_mm_unpacklo_epi64(_mm_shuffle_epi8(a, vs), _mm_shuffle_epi8(b, vs)), bias);
        const __m128i lo = _mm_unpacklo_epi16(cb, cr), hi = _mm_unpackhi_epi16(cb, cr);
        const __m128i yLo = _mm_unpacklo_epi8(y, zero), yHi = _mm_unpackhi_epi8(y, zero);
        // Negated after the shift, as in the scalar code. Negating first would round halves the
        // other way: a sum of 8192 gives -1 here, but would give 0.
        const __m128i green = _mm_sub_epi16(zero, term(lo, hi, toGreen));
        interleave(plane(yLo, yHi, term(lo, hi, toRed)), plane(yLo, yHi, green),
                   plane(yLo, yHi, term(lo, hi, toBlue)), out + 3 * i);
    }
    return i;
}

// The shifted samples must be at most 255, or the pack would saturate them. With 12 bits, mask
// 0xFFF and shift 4, 0xABC becomes 0xAB.
ORVYN_SSSE3 std::size_t narrowRowSsse3(const std::uint8_t *src, std::size_t n, std::uint32_t maskBits,
                                       std::uint32_t shift, std::uint8_t *out) {
    const __m128i m = _mm_set1_epi16(static_cast<short>(maskBits)),
                  count = _mm_cvtsi32_si128(static_cast<int>(shift));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i lo = _mm_srl_epi16(_mm_and_si128(load(src + 2 * i), m), count);
        const __m128i hi = _mm_srl_epi16(_mm_and_si128(load(src + 2 * i + 16), m), count);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_packus_epi16(lo, hi));
    }
    return i;
}

// Moves each sample to the top of its lane and repeats its high bits below: with 12 bits, 0xABC
// becomes 0xABC0 | 0xA = 0xABCA, and 0xFFF becomes 0xFFFF. The mask first drops stray bits above
// the sample.
ORVYN_SSSE3 std::size_t widenRowSsse3(const std::uint8_t *src, std::size_t n, std::uint32_t bits,
                                      std::uint8_t *out) {
    const __m128i m = _mm_set1_epi16(static_cast<short>((1u << bits) - 1)),
                  up = _mm_cvtsi32_si128(static_cast<int>(16 - bits)),
                  down = _mm_cvtsi32_si128(static_cast<int>(bits));
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m128i wide = _mm_sll_epi16(_mm_and_si128(load(src + 2 * i), m), up);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i),
                         _mm_or_si128(wide, _mm_srl_epi16(wide, down)));
    }
    return i;
}

ORVYN_SSSE3 std::size_t bayerRowSsse3(const std::uint8_t *u, const std::uint8_t *c, const std::uint8_t *d,
                                      std::size_t w, bool red, bool greenFirst, std::uint8_t *out) {
    // Lanes of the non-green sites: the even ones (0x00FF in each 16-bit lane), or the odd ones.
    const __m128i even = _mm_set1_epi16(0x00FF);
    const __m128i nonGreen = greenFirst ? _mm_xor_si128(even, _mm_set1_epi8(-1)) : even;
    std::size_t x = 0;
    // The loads reach from x - 1 to x + 16, so the rows need a valid sample at -1 and at w. Steps
    // of 16 keep the colour phase, and the returned x is even, as the scalar loop requires.
    for (; x + 16 <= w; x += 16) {
        const __m128i cl = load(c + x - 1), c0 = load(c + x), cr = load(c + x + 1);
        const __m128i ul = load(u + x - 1), u0 = load(u + x), ur = load(u + x + 1);
        const __m128i dl = load(d + x - 1), d0 = load(d + x), dr = load(d + x + 1);
        // The byte average rounds as (a + b + 1) >> 1, the same as the scalar green-site formula.
        const __m128i own = select(nonGreen, c0, _mm_avg_epu8(cl, cr));
        const __m128i green = select(nonGreen, mean4(u0, d0, cl, cr), c0);
        const __m128i other = select(nonGreen, mean4(ul, ur, dl, dr), _mm_avg_epu8(u0, d0));
        // `own` is the row's colour, red or blue, so the outer two planes trade places on blue
        // rows.
        if (red)
            interleave(own, green, other, out + 3 * x);
        else
            interleave(other, green, own, out + 3 * x);
    }
    return x;
}

// Set during static initialisation. A call from another file's initialiser that runs earlier sees
// false and falls back to the scalar path, with the same pixels.
const bool kAvailable = __builtin_cpu_supports("ssse3");

}  // namespace

bool available() {
    return kAvailable;
}

std::size_t greyRow(const std::uint8_t *src, std::size_t n, std::uint8_t *out) {
    return kAvailable ? greyRowSsse3(src, n, out) : 0;
}

std::size_t yuv422Row(const std::uint8_t *src, std::size_t n, bool uyvy, std::uint8_t *out) {
    return kAvailable ? yuv422RowSsse3(src, n, uyvy, out) : 0;
}

std::size_t swapRedBlue(const std::uint8_t *src, std::size_t n, std::uint8_t *out) {
    return kAvailable ? swapRedBlueSsse3(src, n, out) : 0;
}

std::size_t narrowRow(const std::uint8_t *src, std::size_t n, std::uint32_t mask, std::uint32_t shift,
                      std::uint8_t *out) {
    return kAvailable ? narrowRowSsse3(src, n, mask, shift, out) : 0;
}

std::size_t widenRow(const std::uint8_t *src, std::size_t n, std::uint32_t bits, std::uint8_t *out) {
    return kAvailable ? widenRowSsse3(src, n, bits, out) : 0;
}

std::size_t bayerRow(const std::uint8_t *u, const std::uint8_t *c, const std::uint8_t *d, std::size_t w,
                     bool red, bool greenFirst, std::uint8_t *out) {
    return kAvailable ? bayerRowSsse3(u, c, d, w, red, greenFirst, out) : 0;
}

}  // namespace orvyn::image::simd

#else

namespace orvyn::image::simd {

bool available() {
    return false;
}
std::size_t greyRow(const std::uint8_t *, std::size_t, std::uint8_t *) {
    return 0;
}
std::size_t yuv422Row(const std::uint8_t *, std::size_t, bool, std::uint8_t *) {
    return 0;
}
std::size_t swapRedBlue(const std::uint8_t *, std::size_t, std::uint8_t *) {
    return 0;
}
std::size_t narrowRow(const std::uint8_t *, std::size_t, std::uint32_t, std::uint32_t, std::uint8_t *) {
    return 0;
}
std::size_t widenRow(const std::uint8_t *, std::size_t, std::uint32_t, std::uint8_t *) {
    return 0;
}
std::size_t bayerRow(const std::uint8_t *, const std::uint8_t *, const std::uint8_t *, std::size_t, bool,
                     bool, std::uint8_t *) {
    return 0;
}

}  // namespace orvyn::image::simd

#endif
