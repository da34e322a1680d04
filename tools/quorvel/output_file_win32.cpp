#include <windows.h>

#include <cstdio>
#include <string>

#include "output_file.h"

namespace quorvel::tool {

namespace {

bool say(const char* name, const char* what, const char* why) {
    std::fprintf(stderr, "quorvel: %s: %s: %s\n", name, what, why);
    return false;
}

std::string system_message(DWORD error) {
    char text[256] = "";
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, error, 0, text, sizeof text, nullptr);
    std::string out(text, length);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
        out.pop_back();
    }
    return out.empty() ? "error " + std::to_string(error) : out;
}

// A file this tool created, closed on every way out.
class CreatedFile {
  public:
    explicit CreatedFile(HANDLE handle) : handle_(handle) {}
    ~CreatedFile() { close(); }
    CreatedFile(const CreatedFile&) = delete;
    CreatedFile& operator=(const CreatedFile&) = delete;
    HANDLE get() const { return handle_; }
    bool close() {
        if (handle_ == INVALID_HANDLE_VALUE) return true;
        const bool closed = CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

  private:
    HANDLE handle_;
};

bool write_all(HANDLE handle, const std::string& bytes) {
    DWORD written = 0;
    return bytes.empty() || (WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()),
                                       &written, nullptr) != 0 &&
                             written == bytes.size());
}

}  // namespace

bool replace_file(const char* name, const std::string& bytes) {
    // A device or pipe already there (NUL, CON) is written to, not replaced.
    {
        CreatedFile existing(CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
        if (existing.get() != INVALID_HANDLE_VALUE &&
            GetFileType(existing.get()) != FILE_TYPE_DISK) {
            if (!write_all(existing.get(), bytes)) {
                return say(name, "cannot write", system_message(GetLastError()).c_str());
            }
            return true;
        }
    }
    // CREATE_NEW never opens what is there already, a link included.
    std::string temporary;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (unsigned attempt = 0; attempt < 100 && handle == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = std::string(name) + ".quorvel-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(attempt) + ".tmp";
        handle = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return say(name, "cannot create", system_message(GetLastError()).c_str());
    }
    CreatedFile file(handle);
    const bool wrote = write_all(file.get(), bytes);
    const DWORD write_error = GetLastError();
    const bool flushed = wrote && FlushFileBuffers(file.get()) != 0;
    if (!file.close() || !wrote || !flushed) {
        DeleteFileA(temporary.c_str());
        return say(name, "cannot write", system_message(write_error).c_str());
    }
    if (!MoveFileExA(temporary.c_str(), name, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileA(temporary.c_str());
        return say(name, "cannot replace", system_message(error).c_str());
    }
    return true;
}

}  // namespace quorvel::tool
