// Scratch space for one read: 1024 bytes in place, larger storage from Memory on demand.
#pragma once

#include <cstdint>

#include "memory.h"

namespace quorvel::registry {

class ReadBuffer {
  public:
    static constexpr std::uint32_t kInlineBytes = 1024;

    explicit ReadBuffer(const Memory& memory) : memory_(memory) {}
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() { release_heap(); }

    // Makes room for at least bytes; false when memory cannot be had.
    bool reserve(std::uint32_t bytes) {
        if (bytes <= capacity_) return true;
        void* block = memory_.allocate(bytes);
        if (block == nullptr) return false;
        release_heap();
        heap_ = static_cast<std::uint8_t*>(block);
        capacity_ = bytes;
        return true;
    }

    std::uint8_t* data() { return heap_ != nullptr ? heap_ : inline_; }
    std::uint32_t capacity() const { return capacity_; }

  private:
    void release_heap() {
        if (heap_ != nullptr) memory_.release(heap_);
        heap_ = nullptr;
    }

    const Memory& memory_;
    std::uint8_t* heap_ = nullptr;
    std::uint32_t capacity_ = kInlineBytes;
    std::uint8_t inline_[kInlineBytes];
};

}  // namespace quorvel::registry
