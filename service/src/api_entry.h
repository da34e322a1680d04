// The one way into the service for every exported function.
//
// run_call holds the call gate for the call (CallScope: fork waits for calls in flight),
// turns exceptions into status codes, and makes a call that found its hive file replaced
// under it (kHiveReplaced: it changed nothing) again from the start, on the file now at the
// hive's path, with a fresh CallScope. run_key_call adds the key a handle names, kept alive
// for the call; run_hive_call the calling thread's connection to one hive.
//
// Checks of a call's own arguments that need nothing of the registry stay in front, in each
// function: they answer as the platform answers before anything is looked up.
#pragma once

#include <new>

#include "access_rights.h"
#include "api_support.h"
#include "hive_connection.h"
#include "hive_identity.h"
#include "hive_key.h"
#include "quorvel_registry.h"
#include "session.h"

namespace quorvel::service {

// What a call works with, for the length of one attempt: a thin view of its CallScope, so
// that what the scope hands out is the one place to change what a call holds.
class CallContext {
  public:
    explicit CallContext(CallScope& scope) : scope_(scope) {}
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;

    CallScope& scope() { return scope_; }
    HandleTable& handles() { return scope_.handles(); }
    [[nodiscard]] LONG connection(HiveKind hive, HiveUse use, HiveConnection** connection) {
        return scope_.session().connection(hive, use, connection);
    }
    [[nodiscard]] LONG key_row(const HiveKey& key, bool for_writing, KeyRow* row) {
        return service::key_row(scope_, key, for_writing, row);
    }

  private:
    CallScope& scope_;
};

template <typename Body>
[[nodiscard]] LONG run_call(Body&& body) noexcept {
    constexpr int kAttempts = 4;
    try {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            CallScope scope;
            CallContext call(scope);
            const LONG status = body(call);
            if (status != kHiveReplaced) return status;
        }
        return ERROR_REGISTRY_IO_FAILED;
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// body(call, key) on the key handle names: a predefined key or an open handle, which another
// thread's RegCloseKey cannot take away meanwhile. ERROR_INVALID_HANDLE for anything else.
template <typename Body>
[[nodiscard]] LONG run_key_call(HKEY handle, Body&& body) noexcept {
    return run_call([&](CallContext& call) -> LONG {
        KeyRef ref;
        if (!resolve_handle(call.scope(), handle, &ref)) return ERROR_INVALID_HANDLE;
        return body(call, *ref.key);
    });
}

// body(call, key, row) on the values of the key handle names, read or written: the handle must
// have been opened with the right to query or to set values (else ERROR_ACCESS_DENIED), and
// HKEY_USERS itself, which holds no values, answers on_users.
enum class ValueUse { kRead, kWrite };
template <typename Body>
[[nodiscard]] LONG run_values_call(HKEY handle, ValueUse use, LONG on_users, Body&& body) noexcept {
    return run_key_call(handle, [&](CallContext& call, const HiveKey& key) -> LONG {
        const bool writing = use == ValueUse::kWrite;
        if (!(writing ? may_set_values(key.access) : may_query_values(key.access))) {
            return ERROR_ACCESS_DENIED;
        }
        if (key.hive == HiveKind::kUsers) return on_users;
        KeyRow row;
        const LONG status = call.key_row(key, writing, &row);
        if (status != ERROR_SUCCESS) return status;
        return body(call, key, row);
    });
}

// body(call, connection) on the calling thread's connection to hive.
template <typename Body>
[[nodiscard]] LONG run_hive_call(HiveKind hive, HiveUse use, Body&& body) noexcept {
    return run_call([&](CallContext& call) -> LONG {
        HiveConnection* connection = nullptr;
        const LONG status = call.connection(hive, use, &connection);
        if (status != ERROR_SUCCESS) return status;
        return body(call, *connection);
    });
}

}  // namespace quorvel::service
