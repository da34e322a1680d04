#include <dlfcn.h>
#include <unistd.h>

#include "quorvel_library.h"

namespace quorvel::host {

const char* const kModuleName = "libquorvel.so";

std::string program_directory() {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    if (length <= 0 || static_cast<std::size_t>(length) == sizeof self) return {};
    const std::string path(self, static_cast<std::size_t>(length));
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

namespace loader {
void* open_module(const char* file) {
    return dlopen(file, RTLD_NOW | RTLD_LOCAL);
}
void* find_symbol(void* module, const char* symbol) {
    return dlsym(module, symbol);
}
void close_module(void* module) {
    dlclose(module);
}
}  // namespace loader

}  // namespace quorvel::host
