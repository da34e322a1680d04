#include <algorithm>
#include <cstring>

#include "operations.h"
#include "read_buffer.h"
#include "scoped_key.h"

namespace quorvel::registry {
namespace {

// A value that keeps growing between the size query and the read is given up on after
// this many reads, so that a writer racing the reader cannot keep it looping.
constexpr int kReadAttempts = 4;

std::size_t text_length(const std::uint8_t* bytes, std::uint32_t count) {
    const void* zero = std::memchr(bytes, 0, count);
    return zero != nullptr
               ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes)
               : count;
}

// Hands the text of a successful read to text, never trusting a count beyond the storage
// that was offered.
void take_text(Text& text, ReadBuffer& buffer, std::uint32_t delivered) {
    delivered = std::min(delivered, buffer.capacity());
    text.assign(reinterpret_cast<const char*>(buffer.data()),
                text_length(buffer.data(), delivered));
}

// One call per read where the platform reads by path: the buffer in place is offered first,
// so a value that fits it costs that call alone, and the first answer of kMoreData stands
// for the size query of the sequence below.
Text read_by_path(const platform::RegistryBackend& registry, const Memory& memory,
                  platform::Key parent, const char* path, const char* name) {
    Text text(memory);
    ReadBuffer buffer(memory);
    std::uint32_t size = buffer.capacity();
    for (int attempt = 0; attempt <= kReadAttempts; ++attempt) {
        if (!buffer.reserve(size)) return text;
        std::uint32_t delivered = buffer.capacity();
        const platform::Status status = registry.query_value_at(registry.context, parent, path,
                                                                name, buffer.data(), &delivered);
        if (status == platform::kSuccess) {
            take_text(text, buffer, delivered);
            return text;
        }
        if (status != platform::kMoreData) return text;
        size = std::max(delivered, buffer.capacity() + 1);
    }
    return text;
}

}  // namespace

Text read_value_text(const platform::RegistryBackend& registry, const Memory& memory,
                     platform::Key parent, const char* path, const char* name) {
    if (registry.query_value_at != nullptr) {
        return read_by_path(registry, memory, parent, path, name);
    }
    Text text(memory);
    ScopedKey key(registry);
    if (key.open(parent, path, platform::kKeyRead) != platform::kSuccess) return text;
    std::uint32_t size = 0;
    if (registry.query_value(registry.context, key.get(), name, nullptr, &size) !=
        platform::kSuccess) {
        return text;
    }

    ReadBuffer buffer(memory);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (!buffer.reserve(size)) return text;
        std::uint32_t delivered = buffer.capacity();
        const platform::Status status =
            registry.query_value(registry.context, key.get(), name, buffer.data(), &delivered);
        if (status == platform::kSuccess) {
            take_text(text, buffer, delivered);
            return text;
        }
        if (status != platform::kMoreData) return text;
        // The value grew since the size query: the platform says how much room it needs now.
        size = std::max(delivered, buffer.capacity() + 1);
    }
    return text;
}

}  // namespace quorvel::registry
