// Shared pieces of the registry service's tests: a registry of its own per test, children that
// report back, and short forms of the calls the tests make again and again.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "quorvel_registry.h"

namespace quorvel::service::testing {

// A fresh directory below /tmp, removed with everything in it at the end. Mode 0755 so that
// a child running as another user can reach the hives inside.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets an environment variable for the length of a scope, then puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool had_old_;
};

// Each test gets its own QUORVEL_REGISTRY_DIR and a service that has forgotten every earlier
// connection and handle.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    std::string machine_hive() const { return dir_.file("machine.hive"); }
    std::string user_hive() const { return dir_.file("user.hive"); }

    TempDir dir_;

  private:
    std::unique_ptr<ScopedEnv> env_;
};

// Runs body in a forked child and returns what it returned: empty for success, else what went
// wrong. A child that dies or exits without reporting is reported as such.
std::string run_in_child(const std::function<std::string()>& body);

// The child's process id with pipes for lock-step scenarios; see processes_test.cpp.
struct Child {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    int report = -1;
};
Child start_child(const std::function<std::string(int from_parent, int to_parent)>& body);
// Waits for the child; its report, or why there is none.
std::string finish_child(Child& child);
void send_line(int fd, const std::string& line);
std::string read_line(int fd);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644);
bool file_exists(const std::string& path);
mode_t file_mode(const std::string& path);

// Creates path below root (KEY_ALL_ACCESS) and stores a REG_SZ value with its terminator.
LONG put_string(HKEY root, const char* path, const char* name, const std::string& value);
// Reads a value as bytes through a fresh read-only handle; the status, and the bytes in *out.
LONG get_bytes(HKEY root, const char* path, const char* name, std::string* out,
               DWORD* type = nullptr);
// The value's text without its terminator, or "<status N>" when it cannot be read.
std::string get_string(HKEY root, const char* path, const char* name);
// The names of a key's subkeys, each followed by ';', as RegEnumKeyExA lists them; "<no key>"
// when it cannot be opened, and "<status N>" after them when the listing ends otherwise.
std::string subkeys_of(HKEY root, const char* path);
// A hive file's layout (its user version), read with SQLite alone; "unreadable" if it is not.
std::string layout_of(const std::string& hive);

}  // namespace quorvel::service::testing
