// Memory mapped straight from the kernel with one owner, unmapped when the owner goes. Large buffers
// that come and go (frame slots at every Start Live) are taken this way so they go back to the system
// when freed: from the allocator's heap they would stay resident as fragments.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace orvyn::sys {

class AnonymousMemory {
public:
    AnonymousMemory() = default;
    // `bytes` of zeroed, page-aligned memory; empty (false) when the system has none.
    explicit AnonymousMemory(std::size_t bytes) {
        void *p = bytes ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                        : MAP_FAILED;
        if (p != MAP_FAILED) {
            data_ = static_cast<std::uint8_t *>(p);
            size_ = bytes;
        }
    }
    AnonymousMemory(AnonymousMemory &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    AnonymousMemory &operator=(AnonymousMemory &&other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    AnonymousMemory(const AnonymousMemory &) = delete;
    AnonymousMemory &operator=(const AnonymousMemory &) = delete;
    ~AnonymousMemory() { release(); }

    std::uint8_t *get() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    void release() {
        if (data_) ::munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

    std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace orvyn::sys
