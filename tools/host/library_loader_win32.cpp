#include <windows.h>

#include "quorvel_library.h"

namespace quorvel::host {

const char* const kModuleName = "quorvel.dll";

std::string program_directory() {
    char self[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (length == 0 || length == MAX_PATH) return {};
    const std::string path(self, length);
    const std::string::size_type separator = path.find_last_of("\\/");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

namespace loader {
void* open_module(const char* file) {
    return LoadLibraryA(file);
}
void* find_symbol(void* module, const char* symbol) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), symbol));
}
void close_module(void* module) {
    FreeLibrary(static_cast<HMODULE>(module));
}
}  // namespace loader

}  // namespace quorvel::host
