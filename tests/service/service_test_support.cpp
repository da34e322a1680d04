#include "service_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/native/registry_key.h"
#include "service_control.h"

namespace quorvel::service::testing {

TempDir::TempDir() {
    std::string pattern = "/tmp/quorvel-service-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    chmod(pattern.c_str(), 0755);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_old_) {
        setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

void RegistryTest::SetUp() {
    reset_service();
    env_ = std::make_unique<ScopedEnv>("QUORVEL_REGISTRY_DIR", dir_.path().c_str());
}

void RegistryTest::TearDown() {
    reset_service();
    env_.reset();
}

namespace {

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string describe_exit(int status) {
    if (WIFSIGNALED(status)) return "child died of signal " + std::to_string(WTERMSIG(status));
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return "child exited with " + std::to_string(WEXITSTATUS(status));
    }
    return {};
}

}  // namespace

std::string run_in_child(const std::function<std::string()>& body) {
    Child child = start_child([&](int, int) { return body(); });
    return finish_child(child);
}

Child start_child(const std::function<std::string(int, int)>& body) {
    int down[2];
    int up[2];
    int report[2];
    if (pipe(down) != 0 || pipe(up) != 0 || pipe(report) != 0) std::abort();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        close(down[1]);
        close(up[0]);
        close(report[0]);
        std::string result;
        try {
            result = body(down[0], up[1]);
        } catch (...) {
            result = "child threw";
        }
        write_all(report[1], result.empty() ? std::string("ok") : "fail:" + result);
        close(report[1]);
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    close(report[1]);
    Child child;
    child.pid = pid;
    child.to_child = down[1];
    child.from_child = up[0];
    child.report = report[0];
    return child;
}

std::string finish_child(Child& child) {
    if (child.to_child >= 0) close(child.to_child);
    const std::string said = read_all(child.report);
    close(child.report);
    if (child.from_child >= 0) close(child.from_child);
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    const std::string died = describe_exit(status);
    if (!died.empty()) return died + (said.empty() ? "" : " after: " + said);
    if (said == "ok") return {};
    if (said.rfind("fail:", 0) == 0) return said.substr(5);
    return "child sent no report";
}

void send_line(int fd, const std::string& line) {
    write_all(fd, line + "\n");
}

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    chmod(path.c_str(), mode);
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

mode_t file_mode(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

LONG put_string(HKEY root, const char* path, const char* name, const std::string& value) {
    native::RegistryKey key;
    const LONG status = key.create(root, path != nullptr ? path : "");
    return status != ERROR_SUCCESS ? status : key.set_text(name, value);
}

LONG get_bytes(HKEY root, const char* path, const char* name, std::string* out, DWORD* type) {
    native::RegistryKey key;
    LONG status = key.open(root, path != nullptr ? path : "");
    if (status != ERROR_SUCCESS) return status;
    std::vector<std::uint8_t> bytes;
    status = key.query(name, &bytes, type);
    if (status == ERROR_SUCCESS) out->assign(bytes.begin(), bytes.end());
    return status;
}

std::string get_string(HKEY root, const char* path, const char* name) {
    std::string bytes;
    const LONG status = get_bytes(root, path, name, &bytes);
    if (status != ERROR_SUCCESS) return "<status " + std::to_string(status) + ">";
    if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
    return bytes;
}

std::string subkeys_of(HKEY root, const char* path) {
    HKEY key = 0;
    if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    std::string names;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD length = sizeof name;
        const LONG status =
            RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) {
            if (status != ERROR_NO_MORE_ITEMS) names += "<status " + std::to_string(status) + ">";
            break;
        }
        names += std::string(name) + ";";
    }
    RegCloseKey(key);
    return names;
}

std::string layout_of(const std::string& hive) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
    std::string layout = sqlite3_step(statement) == SQLITE_ROW
                             ? std::to_string(sqlite3_column_int(statement, 0))
                             : "unreadable";
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return layout;
}

}  // namespace quorvel::service::testing
