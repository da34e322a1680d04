// The registry operations the library needs, as a table of functions.
//
// registry/ reaches the registry only through a RegistryBackend. Each platform provides
// one backend (platform/win32 forwards to advapi32, platform/posix to our own registry
// service). Every call is handed the table's context, so that a table can stand for one
// object: tests hand in platform/fault's FaultInjector, which wraps any other table and
// fails or bends whichever of its calls a test asks for.
#pragma once

#include <cstdint>

namespace quorvel::platform {

// A registry key handle as it crosses the library's boundary: 32 bits on every target.
using Key = std::uint32_t;
// The platform's status code; 0 is success and the library treats every other value alike.
using Status = std::int32_t;

inline constexpr Key kClassesRoot = 0x80000000u;
inline constexpr Key kCurrentUser = 0x80000001u;
inline constexpr Key kLocalMachine = 0x80000002u;
inline constexpr Key kUsers = 0x80000003u;

inline constexpr std::uint32_t kKeyRead = 0x00020019u;
inline constexpr std::uint32_t kKeyAllAccess = 0x000F003Fu;
inline constexpr std::uint32_t kTypeString = 1;  // REG_SZ

inline constexpr Status kSuccess = 0;
inline constexpr Status kMoreData = 234;  // ERROR_MORE_DATA

// The platform's answers are not trusted further than they must be: the core ignores a
// handle left behind by a failed open and never reads more bytes than it offered.
struct RegistryBackend {
    // The first argument of every call below; the system backends have none.
    void* context;
    // Opens path below parent with the given access; *key is written only on success.
    Status (*open_key)(void* context, Key parent, const char* path, std::uint32_t access, Key* key);
    // With data null, reports the value's size in *size. With data, *size is the buffer's
    // capacity on entry and the number of bytes written on return; when the buffer is too
    // small the platform answers kMoreData and the size it needs.
    Status (*query_value)(void* context, Key key, const char* name, std::uint8_t* data,
                          std::uint32_t* size);
    // Opens or creates a non-volatile key with an empty class and no security attributes.
    Status (*create_key)(void* context, Key parent, const char* path, std::uint32_t access,
                         Key* key);
    Status (*set_value)(void* context, Key key, const char* name, std::uint32_t type,
                        const std::uint8_t* data, std::uint32_t size);
    Status (*close_key)(void* context, Key key);
    // Optional (null where the platform has no such call): query_value's contract for the
    // value name of the key at path below parent, as opening that key for querying, querying
    // it and closing it would answer, in one call that leaves no handle behind. An empty path
    // names parent itself.
    Status (*query_value_at)(void* context, Key parent, const char* path, const char* name,
                             std::uint8_t* data, std::uint32_t* size);
};

// The backend this build of the library was made for.
const RegistryBackend& system_registry();

}  // namespace quorvel::platform
