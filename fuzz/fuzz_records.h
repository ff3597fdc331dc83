// The input layout the stateful fuzz targets share: a few header bytes, then records, each an
// operation byte, a clock advance (u16) and one datagram (u16 length, then its bytes). A record cut
// short by the end of the input keeps what is there, so every input means something.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace orvyn::fuzz {

struct Record {
    std::uint8_t op = 0;
    std::uint16_t advance = 0;
    std::span<const std::uint8_t> datagram;
};

class RecordReader {
public:
    explicit RecordReader(std::span<const std::uint8_t> input) : rest_(input) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const std::uint8_t b = rest_[0];
        rest_ = rest_.subspan(1);
        return b;
    }
    std::uint16_t u16() {
        const std::uint16_t hi = byte();
        return static_cast<std::uint16_t>(hi << 8 | byte());
    }
    std::uint32_t u32() {
        const std::uint32_t hi = u16();
        return hi << 16 | u16();
    }
    std::span<const std::uint8_t> bytes(std::size_t n) {
        const std::size_t take = n < rest_.size() ? n : rest_.size();
        auto out = rest_.first(take);
        rest_ = rest_.subspan(take);
        return out;
    }
    bool done() const { return rest_.empty(); }

    bool next(Record &record) {
        if (rest_.empty()) return false;
        record.op = byte();
        record.advance = u16();
        record.datagram = bytes(u16());
        return true;
    }
    std::span<const std::uint8_t> rest() const { return rest_; }

private:
    std::span<const std::uint8_t> rest_;
};

// The writing side, for the seed writer.
class RecordWriter {
public:
    void byte(std::uint8_t b) { out_.push_back(b); }
    void u16(std::uint16_t v) {
        byte(static_cast<std::uint8_t>(v >> 8));
        byte(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void record(std::uint8_t op, std::uint16_t advance, std::span<const std::uint8_t> datagram) {
        byte(op);
        u16(advance);
        u16(static_cast<std::uint16_t>(datagram.size()));
        out_.insert(out_.end(), datagram.begin(), datagram.end());
    }
    const std::vector<std::uint8_t> &bytes() const { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

// Stops the run the way a sanitizer report does when a property every input must keep is broken.
[[noreturn]] inline void broken(const char *what) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    std::abort();
}
#define ORVYN_FUZZ_CHECK(cond)                     \
    do {                                           \
        if (!(cond)) ::orvyn::fuzz::broken(#cond); \
    } while (0)

}  // namespace orvyn::fuzz
