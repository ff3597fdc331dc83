// GVCP reads and writes for the node map.
#include "lib/gvcp_register_port.h"

#include <cstdio>
#include <vector>

namespace orvyn::camera {

namespace {

// An empty string stands for success, so Done has to map to one. write() returns this text
// directly, and read() asks for it just after a failure.
std::string why(const GvcpResult &r, const char *command) {
    char b[96];
    switch (r.kind) {
        case GvcpResult::Kind::Done:
            return {};
        case GvcpResult::Kind::Timeout:
            std::snprintf(b, sizeof b, "%s: no answer from the camera", command);
            break;
        case GvcpResult::Kind::Refused:
            std::snprintf(b, sizeof b, "%s: the camera refused it (status 0x%04X)", command,
                          static_cast<unsigned>(r.status));
            break;
        case GvcpResult::Kind::BadAck:
            std::snprintf(b, sizeof b, "%s: the camera's answer made no sense", command);
            break;
        default:
            std::snprintf(b, sizeof b, "%s: the control socket failed", command);
    }
    return b;
}

bool oneWord(std::uint64_t address, std::size_t size) {
    return size == 4 && address % 4 == 0;
}

}  // namespace

// Keeps the result for lastFailure() only when the call failed, so a later success does not erase
// it. On success the returned text is empty, which lets write() pass every outcome through here.
std::string GvcpRegisterPort::failed(const GvcpResult &r, const char *command) {
    if (!r) lastFailure_ = r;
    return why(r, command);
}

// Resets the kept result to Done, so that a timeout from an earlier call is not taken for the
// cause of this failure.
std::string GvcpRegisterPort::beyondSpace() {
    lastFailure_ = {};  // nothing was sent
    return "an address beyond the camera's 32-bit space";
}

std::string GvcpRegisterPort::read(std::uint64_t address, std::span<std::uint8_t> out) {
    // The range may end exactly at 0x100000000, so the last register, 4 bytes at 0xFFFFFFFC, can
    // still be reached.
    if (address + out.size() > 0x100000000ull) return beyondSpace();
    if (oneWord(address, out.size())) {
        std::uint32_t v = 0;
        auto r = gvcp_.readRegister(static_cast<std::uint32_t>(address), v,
                                    attempts_.value_or(gvcp_.defaultAttempts()));
        if (!r) return failed(r, "READREG");
        // Most significant byte first: 0x12345678 is handed out as 12 34 56 78. write() packs in
        // the same order.
        for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        return {};
    }
    // READMEM moves whole words: read the words that cover the bytes asked for.
    const std::uint64_t start = address & ~std::uint64_t{3};
    // Rounds the end up to a word. For 5 bytes at 0x102, start is 0x100 and end is 0x108, so 8
    // bytes are read and the copy begins at offset 2.
    const std::uint64_t end = (address + out.size() + 3) & ~std::uint64_t{3};
    std::vector<std::uint8_t> words(end - start);
    auto r = gvcp_.readMemory(static_cast<std::uint32_t>(start), words);
    if (!r) return failed(r, "READMEM");
    std::copy_n(words.begin() + (address - start), out.size(), out.begin());
    return {};
}

std::string GvcpRegisterPort::write(std::uint64_t address, std::span<const std::uint8_t> data) {
    if (address + data.size() > 0x100000000ull) return beyondSpace();
    if (oneWord(address, data.size())) {
        // Each byte that is shifted is widened to unsigned first; a plain byte would become a
        // signed int, and shifting it by 24 could reach the sign bit.
        const std::uint32_t v = std::uint32_t{data[0]} << 24 | std::uint32_t{data[1]} << 16 |
                                std::uint32_t{data[2]} << 8 | data[3];
        return failed(gvcp_.writeRegister(static_cast<std::uint32_t>(address), v,
                                          attempts_.value_or(gvcp_.defaultAttempts())),
                      "WRITEREG");
    }
    const std::uint64_t start = address & ~std::uint64_t{3};
    const std::uint64_t end = (address + data.size() + 3) & ~std::uint64_t{3};
    std::vector<std::uint8_t> words(end - start);
    // Bytes of the first and last word that are not written keep their value.
    if (start != address || end != address + data.size()) {
        // Fetches the whole covering range before anything is sent, so a failed read ends the call
        // with the camera's memory unchanged.
        auto r = gvcp_.readMemory(static_cast<std::uint32_t>(start), words);
        if (!r) return failed(r, "READMEM");
    }
    std::copy(data.begin(), data.end(), words.begin() + (address - start));
    return failed(gvcp_.writeMemory(static_cast<std::uint32_t>(start), words), "WRITEMEM");
}

}  // namespace orvyn::camera
