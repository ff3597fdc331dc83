// Big-endian reading and writing on byte spans: the one place where wire byte order is handled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace orvyn::protocol {

// Reads big-endian fields from a span; every read checks the bounds and fails instead of overrunning.
class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::size_t remaining() const { return bytes_.size() - pos_; }
    std::size_t position() const { return pos_; }
    bool ok() const { return ok_; }

    std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u24() { return static_cast<std::uint32_t>(take(3)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }

    // The next `n` bytes as a sub-span; empty (and not ok) when fewer remain.
    std::span<const std::uint8_t> bytes(std::size_t n) {
        if (!ok_ || n > remaining()) {
            ok_ = false;
            return {};
        }
        auto out = bytes_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    void skip(std::size_t n) { bytes(n); }

private:
    std::uint64_t take(std::size_t n) {
        if (!ok_ || n > remaining()) {
            ok_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = (v << 8) | bytes_[pos_ + i];
        pos_ += n;
        return v;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Writes big-endian fields into a caller's buffer; a write past the end marks the writer failed.
class ByteWriter {
public:
    explicit ByteWriter(std::span<std::uint8_t> out) : out_(out) {}

    std::size_t size() const { return pos_; }
    bool ok() const { return ok_; }
    // Bytes written, or 0 when the buffer was too small: the encoders' return value.
    std::size_t result() const { return ok_ ? pos_ : 0; }

    void u8(std::uint8_t v) { put(v, 1); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u24(std::uint32_t v) { put(v & 0xFFFFFFu, 3); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void zeros(std::size_t n) {
        if (!reserve(n)) return;
        for (std::size_t i = 0; i < n; ++i) out_[pos_ + i] = 0;
        pos_ += n;
    }
    void bytes(std::span<const std::uint8_t> data) {
        if (!reserve(data.size())) return;
        for (std::size_t i = 0; i < data.size(); ++i) out_[pos_ + i] = data[i];
        pos_ += data.size();
    }

private:
    bool reserve(std::size_t n) {
        if (!ok_ || n > out_.size() - pos_) ok_ = false;
        return ok_;
    }
    void put(std::uint64_t v, std::size_t n) {
        if (!reserve(n)) return;
        for (std::size_t i = 0; i < n; ++i)
            out_[pos_ + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
        pos_ += n;
    }

    std::span<std::uint8_t> out_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Reads one big-endian u32 at `offset`, if it fits.
inline std::optional<std::uint32_t> readU32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < 4) return std::nullopt;
    ByteReader r(bytes.subspan(offset, 4));
    return r.u32();
}

}  // namespace orvyn::protocol
