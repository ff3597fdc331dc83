// Image memory allocation and bookkeeping.
#include "lib/image_memory.h"

#include <algorithm>
#include <cstring>

namespace orvyn::camera {

// Each check returns before the out parameters are written, so after a failure memory and id still
// hold what the caller had in them.
Outcome ImageMemory::allocate(int width, int height, int bitsPerPixel, char *&memory, int &id) {
    if (width <= 0 || height <= 0) return Outcome::InvalidParameter;
    if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32)
        return Outcome::InvalidParameter;
    // Computed in 64 bits: two int sides and at most 4 bytes per pixel stay below 2^64, so the
    // product cannot wrap past the limit check.
    const std::uint64_t bytes =
        std::uint64_t(width) * std::uint64_t(height) * std::uint64_t(bitsPerPixel / 8);
    if (bytes > kMaxBytes) return Outcome::InvalidParameter;
    if (buffers_.size() >= kMaxBuffers) return Outcome::OutOfMemory;
    // aligned_alloc takes a size that is a multiple of the alignment: 10 x 10 pixels at 8 bits are
    // 100 bytes, and 163 / 64 * 64 gives 128.
    const std::size_t rounded = (static_cast<std::size_t>(bytes) + kAlignment - 1) / kAlignment * kAlignment;
    char *p = static_cast<char *>(std::aligned_alloc(kAlignment, rounded));
    if (!p) return Outcome::OutOfMemory;
    std::memset(p, 0, rounded);
    int newId = nextId_;
    // Ids start again at 1 after the largest int; 0 is never handed out, as activeId_ uses it for
    // no active buffer.
    nextId_ = nextId_ == 0x7FFFFFFF ? 1 : nextId_ + 1;
    buffers_.push_back(Buffer{newId, std::unique_ptr<char, Free>(p), static_cast<std::size_t>(bytes)});
    memory = p;
    id = newId;
    return Outcome::Ok;
}

ImageMemory::Buffer *ImageMemory::find(char *memory, int id) {
    auto it = std::find_if(buffers_.begin(), buffers_.end(), [&](const Buffer &b) { return b.id == id; });
    // Id and pointer must belong together, so a stale pointer paired with a live id is refused.
    if (it == buffers_.end() || it->data.get() != memory) return nullptr;
    return &*it;
}

Outcome ImageMemory::activate(char *memory, int id) {
    if (!memory || !find(memory, id)) return Outcome::InvalidParameter;
    activeId_ = id;
    return Outcome::Ok;
}

Outcome ImageMemory::release(char *memory, int id) {
    if (!memory || !find(memory, id)) return Outcome::InvalidParameter;
    if (activeId_ == id) activeId_ = 0;
    // Erasing the entry frees the memory through its unique_ptr, so the caller's pointer is dead
    // from here.
    std::erase_if(buffers_, [&](const Buffer &b) { return b.id == id; });
    return Outcome::Ok;
}

char *ImageMemory::active() const {
    for (const auto &b : buffers_)
        if (b.id == activeId_) return b.data.get();
    return nullptr;
}

std::size_t ImageMemory::activeSize() const {
    for (const auto &b : buffers_)
        if (b.id == activeId_) return b.size;
    return 0;
}

}  // namespace orvyn::camera
