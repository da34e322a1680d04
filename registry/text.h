// An owned, zero-terminated 8-bit text: what a read of a value produces.
#pragma once

#include <cstddef>

#include "memory.h"

namespace quorvel::registry {

class Text {
  public:
    explicit Text(const Memory& memory) : memory_(&memory) {}
    Text(Text&& other) noexcept;
    Text& operator=(Text&& other) noexcept;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    ~Text();

    // Replaces the content with a copy of bytes[0, length) and a zero byte, in the block the
    // text holds when it fits (and is not far larger than needed), else in a new one. When
    // memory cannot be had the text is left empty and the result is false.
    bool assign(const char* bytes, std::size_t length);
    // Empties the text, keeping its block for the next assign.
    void make_empty();
    // Empties the text and releases its block.
    void clear();
    // Never null: the empty text when there is no content.
    const char* c_str() const { return chars_ != nullptr ? chars_ : ""; }

  private:
    const Memory* memory_;
    char* chars_ = nullptr;
    std::size_t capacity_ = 0;  // bytes of the block at chars_, its zero byte included
};

}  // namespace quorvel::registry
