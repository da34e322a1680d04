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

// Reads with growing room: read(data, &delivered) is offered the buffer as it stands; when the
// platform answers kMoreData (the value grew, or the buffer was a first guess) the buffer grows
// to what it says it needs, at most `attempts` reads in all. The text of a successful read never
// trusts a count beyond the storage that was offered. text is changed only once reading is over.
template <typename Read>
void read_growing(const Memory& memory, std::uint32_t size, int attempts, Text& text,
                  const Read& read) {
    ReadBuffer buffer(memory);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (!buffer.reserve(size)) break;
        std::uint32_t delivered = buffer.capacity();
        const platform::Status status = read(buffer.data(), &delivered);
        if (status == platform::kSuccess) {
            delivered = std::min(delivered, buffer.capacity());
            text.assign(reinterpret_cast<const char*>(buffer.data()),
                        text_length(buffer.data(), delivered));
            return;
        }
        if (status != platform::kMoreData) break;
        size = std::max(delivered, buffer.capacity() + 1);
    }
    text.make_empty();
}

}  // namespace

Text read_value_text(const platform::RegistryBackend& registry, const Memory& memory,
                     platform::Key parent, const char* path, const char* name) {
    Text text(memory);
    read_value_text(registry, memory, parent, path, name, text);
    return text;
}

void read_value_text(const platform::RegistryBackend& registry, const Memory& memory,
                     platform::Key parent, const char* path, const char* name, Text& result) {
    if (registry.query_value_at != nullptr) {
        // One call per read where the platform reads by path: the buffer in place is offered
        // first, so a value that fits it costs that call alone, and a first kMoreData stands
        // for the size query of the sequence below.
        read_growing(memory, ReadBuffer::kInlineBytes, kReadAttempts + 1, result,
                     [&](std::uint8_t* data, std::uint32_t* size) {
                         return registry.query_value_at(registry.context, parent, path, name, data,
                                                        size);
                     });
        return;
    }
    ScopedKey key(registry);
    std::uint32_t size = 0;
    if (key.open(parent, path, platform::kKeyRead) != platform::kSuccess ||
        registry.query_value(registry.context, key.get(), name, nullptr, &size) !=
            platform::kSuccess) {
        result.make_empty();
        return;
    }
    read_growing(memory, size, kReadAttempts, result, [&](std::uint8_t* data, std::uint32_t* room) {
        return registry.query_value(registry.context, key.get(), name, data, room);
    });
}

}  // namespace quorvel::registry
