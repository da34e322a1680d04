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

    // Replaces the content with a copy of bytes[0, length) and a zero byte. When memory
    // cannot be had the text is left empty and the result is false.
    bool assign(const char* bytes, std::size_t length);
    void clear();
    // Never null: the empty text when there is no content.
    const char* c_str() const { return chars_ != nullptr ? chars_ : ""; }

  private:
    const Memory* memory_;
    char* chars_ = nullptr;
};

}  // namespace quorvel::registry
