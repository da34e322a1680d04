// A registry backend for tests that wraps any other one (advapi32's, our service's) and
// makes chosen calls fail, or makes the platform misbehave in the ways the core must
// survive: a handle left behind by a failed open, a byte count larger than the buffer it
// was offered. It also counts the keys opened and closed through it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/registry_backend.h"

namespace quorvel::platform {

enum class Operation { kOpenKey, kQueryValue, kCreateKey, kSetValue, kCloseKey, kQueryValueAt };

class FaultInjector {
  public:
    explicit FaultInjector(const RegistryBackend& backend);
    FaultInjector(const FaultInjector&) = delete;
    FaultInjector& operator=(const FaultInjector&) = delete;

    // The table to hand to the core: every call goes through this injector to the backend.
    // It offers the read by path exactly when the backend does.
    const RegistryBackend& backend() const { return backend_; }
    // From now on the table offers no read by path, so that the core reads through open,
    // query and close as it does over a platform without one.
    void withhold_query_value_at() { backend_.query_value_at = nullptr; }

    // The nth call (counting from 1) of operation answers status without reaching the
    // backend.
    void fail_call(Operation operation, int nth, Status status);
    // As fail_call, for kOpenKey or kCreateKey, but the failed call also writes
    // left_behind into the caller's handle, as a careless platform might.
    void fail_open_leaving_handle(Operation operation, int nth, Status status, Key left_behind);
    // Every call of operation on a key whose path contains path_part (compared without
    // regard to case) answers status. The path of an open or create is its parent's path
    // and its own, as is that of a read by path; other calls take the path their key was
    // opened with.
    void fail_matching(Operation operation, const std::string& path_part, Status status);
    // The nth kQueryValue or kQueryValueAt call that reads data goes to the backend, and when
    // that succeeds reports extra bytes more than the buffer it was offered.
    void overstate_read(int nth_read, std::uint32_t extra);
    // Runs before every call of operation, e.g. to change a value between two queries.
    void before_each(Operation operation, std::function<void()> hook);

    int calls(Operation operation) const;
    int keys_opened() const { return keys_opened_; }
    int keys_closed() const { return keys_closed_; }
    int keys_open() const { return static_cast<int>(open_.size()); }
    // Closes of handles that no successful open or create through this injector gave out.
    int foreign_closes() const { return foreign_closes_; }

  private:
    struct Fault {
        Status status = kSuccess;
        bool leaves_handle = false;
        Key left_behind = 0;
    };
    struct PathFault {
        Operation operation;
        std::string path_part;  // lowercase
        Status status;
    };

    static Status open_key(void* context, Key parent, const char* path, std::uint32_t access,
                           Key* key);
    static Status query_value(void* context, Key key, const char* name, std::uint8_t* data,
                              std::uint32_t* size);
    static Status create_key(void* context, Key parent, const char* path, std::uint32_t access,
                             Key* key);
    static Status set_value(void* context, Key key, const char* name, std::uint32_t type,
                            const std::uint8_t* data, std::uint32_t size);
    static Status close_key(void* context, Key key);
    static Status query_value_at(void* context, Key parent, const char* path, const char* name,
                                 std::uint8_t* data, std::uint32_t* size);
    // A read's fault, or the backend's answer with the planned overstatement of its count.
    template <typename Call>
    Status reading(Operation operation, const std::string& path, std::uint8_t* data,
                   std::uint32_t* size, Call call);
    std::string full_path(Key parent, const char* path) const;

    // Counts the call, runs its hook, and finds the fault planned for it; null when none.
    const Fault* planned_fault(Operation operation, const std::string& path);
    template <typename Call>
    Status opening(Operation operation, Key parent, const char* path, Key* key, Call call);
    std::string path_of(Key key) const;

    const RegistryBackend& wrapped_;
    RegistryBackend backend_;
    std::map<Operation, std::map<int, Fault>> faults_;
    std::vector<PathFault> path_faults_;
    Fault matched_;  // the fault a path rule gave the current call
    std::map<int, std::uint32_t> overstated_reads_;
    std::map<Operation, std::function<void()>> hooks_;
    std::map<Operation, int> calls_;
    int reads_ = 0;
    std::map<Key, std::string> open_;  // handle -> lowercase path it was opened with
    int keys_opened_ = 0;
    int keys_closed_ = 0;
    int foreign_closes_ = 0;
};

}  // namespace quorvel::platform
