#include "text.h"

#include <cstring>
#include <utility>

namespace quorvel::registry {

namespace {

// A block is kept for a shorter text only up to this many times its size (or this size, for
// short texts), so that one large read does not leave its block held for every small one after.
constexpr std::size_t kKeptSlack = 4;
constexpr std::size_t kKeptBytes = 1024;
// Short texts get blocks of a whole number of these, so that a text a little longer than the
// last one still fits its block.
constexpr std::size_t kBlockStep = 64;

std::size_t block_bytes(std::size_t needed) {
    return needed <= kKeptBytes ? (needed + kBlockStep - 1) / kBlockStep * kBlockStep : needed;
}

bool worth_keeping(std::size_t capacity, std::size_t needed) {
    return capacity >= needed && (capacity <= kKeptBytes || capacity / kKeptSlack <= needed);
}

}  // namespace

Text::Text(Text&& other) noexcept
    : memory_(other.memory_),
      chars_(std::exchange(other.chars_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Text& Text::operator=(Text&& other) noexcept {
    if (this != &other) {
        clear();
        memory_ = other.memory_;
        chars_ = std::exchange(other.chars_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Text::~Text() {
    clear();
}

void Text::clear() {
    if (chars_ != nullptr) memory_->release(chars_);
    chars_ = nullptr;
    capacity_ = 0;
}

void Text::make_empty() {
    if (chars_ != nullptr) chars_[0] = '\0';
}

bool Text::assign(const char* bytes, std::size_t length) {
    if (length == 0) {
        make_empty();
        return true;
    }
    if (worth_keeping(capacity_, length + 1)) {
        // memmove: bytes may lie in this very block.
        std::memmove(chars_, bytes, length);
        chars_[length] = '\0';
        return true;
    }
    const std::size_t bytes_needed = block_bytes(length + 1);
    auto* block = static_cast<char*>(memory_->allocate(bytes_needed));
    if (block == nullptr) {
        clear();
        return false;
    }
    // Copied before the old block goes, which bytes may lie in.
    std::memcpy(block, bytes, length);
    block[length] = '\0';
    clear();
    chars_ = block;
    capacity_ = bytes_needed;
    return true;
}

}  // namespace quorvel::registry
