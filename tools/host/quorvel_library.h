// How a host reaches the library: it loads the module at run time and looks the four
// exports up by name, declared with the library's calling convention. How a module is
// loaded is the platform's business: library_loader_win32.cpp or library_loader_posix.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "quorvel.h"  // QUORVEL_API, the exports' calling convention

namespace quorvel::host {

using GetReservedKeyFn = std::uint32_t(QUORVEL_API*)(std::int32_t root);
using GetSubKeyFn = std::uint32_t(QUORVEL_API*)(std::uint32_t parent, const char* path);
using GetValueDataFn = const char*(QUORVEL_API*)(std::uint32_t parent, const char* path,
                                                 const char* name);
using SetValueDataFn = std::int32_t(QUORVEL_API*)(std::uint32_t parent, const char* path,
                                                  const char* name, const char* data);

// The library's file name on this platform: quorvel.dll, libquorvel.so.
extern const char* const kModuleName;

// The folder the running program was started from, with a separator at its end; empty
// when the platform cannot tell.
std::string program_directory();

class Library {
  public:
    // Loads the library by its absolute path: from the program's own folder, or from the
    // library folder beside it once installed (../lib). The path is taken from the running
    // program, not from a run path, because a sanitizer's dlopen interceptor loads on its
    // runtime's behalf and never searches the program's $ORIGIN. A library in neither
    // place is looked for by name, as the platform looks.
    Library();
    // Loads the module by exactly this name or path.
    explicit Library(const char* name);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    // Whether the module and all four of its exports were found.
    bool loaded() const {
        return GetReservedKey != nullptr && GetSubKey != nullptr && GetValueData != nullptr &&
               SetValueData != nullptr;
    }
    void unload();

    GetReservedKeyFn GetReservedKey = nullptr;
    GetSubKeyFn GetSubKey = nullptr;
    GetValueDataFn GetValueData = nullptr;
    SetValueDataFn SetValueData = nullptr;

  private:
    bool load(const std::string& file);

    void* module_ = nullptr;
};

// The platform's loader, for library.cpp alone.
namespace loader {
void* open_module(const char* file);
void* find_symbol(void* module, const char* symbol);
void close_module(void* module);
}  // namespace loader

}  // namespace quorvel::host
