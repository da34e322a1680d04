#include "text.h"

#include <cstring>
#include <utility>

namespace quorvel::registry {

Text::Text(Text&& other) noexcept
    : memory_(other.memory_), chars_(std::exchange(other.chars_, nullptr)) {}

Text& Text::operator=(Text&& other) noexcept {
    if (this != &other) {
        clear();
        memory_ = other.memory_;
        chars_ = std::exchange(other.chars_, nullptr);
    }
    return *this;
}

Text::~Text() {
    clear();
}

void Text::clear() {
    if (chars_ != nullptr) memory_->release(chars_);
    chars_ = nullptr;
}

bool Text::assign(const char* bytes, std::size_t length) {
    clear();
    if (length == 0) return true;
    auto* copy = static_cast<char*>(memory_->allocate(length + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, bytes, length);
    copy[length] = '\0';
    chars_ = copy;
    return true;
}

}  // namespace quorvel::registry
