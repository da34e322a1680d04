// A key the tool opens through the platform's registry functions, and the handles of the roots.
#pragma once

#include <string>

#include "tools/quorvel/registry_api.h"
#include "tools/quorvel/registry_roots.h"

namespace quorvel::tool {

inline HKEY root_key(Root root) {
    switch (root) {
        case Root::kClassesRoot:
            return HKEY_CLASSES_ROOT;
        case Root::kCurrentUser:
            return HKEY_CURRENT_USER;
        case Root::kLocalMachine:
            return HKEY_LOCAL_MACHINE;
        case Root::kUsers:
            return HKEY_USERS;
    }
    return HKEY_CLASSES_ROOT;
}

// A key this tool opened, closed again on every way out.
class OpenKey {
  public:
    OpenKey() = default;
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    ~OpenKey() { close(); }

    LONG open(HKEY parent, const std::string& path, REGSAM access) {
        close();
        const LONG status = RegOpenKeyExA(parent, path.c_str(), 0, access, &key_);
        open_ = status == ERROR_SUCCESS;
        return status;
    }
    LONG open(Root root, const std::string& path, REGSAM access) {
        return open(root_key(root), path, access);
    }

    LONG create(HKEY parent, const std::string& path, REGSAM access = KEY_WRITE) {
        close();
        char no_class[] = "";
        DWORD disposition = 0;
        const LONG status =
            RegCreateKeyExA(parent, path.c_str(), 0, no_class, REG_OPTION_NON_VOLATILE, access,
                            nullptr, &key_, &disposition);
        open_ = status == ERROR_SUCCESS;
        return status;
    }
    LONG create(Root root, const std::string& path, REGSAM access = KEY_WRITE) {
        return create(root_key(root), path, access);
    }

    HKEY get() const { return key_; }

    // Hands the open key over to other, which closes what it held.
    void move_to(OpenKey* other) {
        other->close();
        other->key_ = key_;
        other->open_ = open_;
        open_ = false;
    }

  private:
    void close() {
        if (open_) RegCloseKey(key_);
        open_ = false;
    }

    HKEY key_{};
    bool open_ = false;
};

}  // namespace quorvel::tool
