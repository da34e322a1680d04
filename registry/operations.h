// The library's four operations, over any registry backend.
#pragma once

#include <cstdint>

#include "memory.h"
#include "platform/registry_backend.h"
#include "text.h"

namespace quorvel::registry {

// Selectors 1, 2 and 3 name the current user's, the machine's and the users' roots; every
// other selector names the classes root.
platform::Key reserved_key(std::int32_t selector);

// Opens path below parent for reading and hands the key over; 0 when it cannot be opened.
platform::Key open_subkey(const platform::RegistryBackend& registry, platform::Key parent,
                          const char* path);

// The named value's data as text, up to the first zero byte; the empty text on any failure.
// The arguments may point into the text a previous read returned: they are read before
// the caller replaces that text with this result.
Text read_value_text(const platform::RegistryBackend& registry, const Memory& memory,
                     platform::Key parent, const char* path, const char* name);
// The same read into result, whose block is used again where the text fits it: result is
// changed only once the read is over, so the arguments may point into it.
void read_value_text(const platform::RegistryBackend& registry, const Memory& memory,
                     platform::Key parent, const char* path, const char* name, Text& result);

// Stores data as a string value, creating the key where it is missing. Null data stores
// nothing and creates nothing.
bool write_value_text(const platform::RegistryBackend& registry, platform::Key parent,
                      const char* path, const char* name, const char* data);

}  // namespace quorvel::registry
