// Image memory of one open camera: 64-byte aligned buffers with packed rows, known by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "lib/outcome.h"

namespace orvyn::camera {

class ImageMemory {
public:
    static constexpr std::size_t kMaxBytes = 256u << 20;  // one buffer
    static constexpr std::size_t kMaxBuffers = 16;        // per camera
    static constexpr std::size_t kAlignment = 64;

    // width, height > 0; bitsPerPixel 8, 16, 24 or 32; rows width * bitsPerPixel / 8 bytes apart.
    Outcome allocate(int width, int height, int bitsPerPixel, char *&memory, int &id);
    Outcome activate(char *memory, int id);
    Outcome release(char *memory, int id);

    char *active() const;
    std::size_t activeSize() const;
    int activeId() const { return active() ? activeId_ : 0; }
    std::size_t count() const { return buffers_.size(); }

private:
    struct Free {
        void operator()(char *p) const { std::free(p); }
    };
    struct Buffer {
        int id;
        std::unique_ptr<char, Free> data;
        std::size_t size;
    };
    Buffer *find(char *memory, int id);

    std::vector<Buffer> buffers_;
    int nextId_ = 1;
    int activeId_ = 0;
};

}  // namespace orvyn::camera
