#include "quorvel_library.h"

namespace quorvel::host {
namespace {

template <typename Fn>
Fn find(void* module, const char* symbol) {
    return reinterpret_cast<Fn>(loader::find_symbol(module, symbol));
}

}  // namespace

Library::Library() {
    const std::string folder = program_directory();
    if (!folder.empty()) {
        if (load(folder + kModuleName)) return;
        if (load(folder + QUORVEL_INSTALLED_LIBRARY_DIR + "/" + kModuleName)) return;
    }
    load(kModuleName);
}

Library::Library(const char* name) {
    load(name);
}

Library::~Library() {
    unload();
}

bool Library::load(const std::string& file) {
    module_ = loader::open_module(file.c_str());
    if (module_ == nullptr) return false;
    GetReservedKey = find<GetReservedKeyFn>(module_, "GetReservedKey");
    GetSubKey = find<GetSubKeyFn>(module_, "GetSubKey");
    GetValueData = find<GetValueDataFn>(module_, "GetValueData");
    SetValueData = find<SetValueDataFn>(module_, "SetValueData");
    return true;
}

void Library::unload() {
    if (module_ == nullptr) return;
    loader::close_module(module_);
    module_ = nullptr;
    GetReservedKey = nullptr;
    GetSubKey = nullptr;
    GetValueData = nullptr;
    SetValueData = nullptr;
}

}  // namespace quorvel::host
