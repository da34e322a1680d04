#include "stored_name.h"

#include <cstdint>
#include <new>
#include <optional>

#include "hive_statements.h"

namespace quorvel::service {
namespace {

// Bit 63 is the sign; a name of more bytes than this is stored as it is.
constexpr std::size_t kMaskedBytes = 63;
constexpr char kCaseBit = 'a' - 'A';

bool is_upper_ascii(char byte) {
    return byte >= 'A' && byte <= 'Z';
}

std::optional<std::int64_t> case_mask(std::string_view fold, std::string_view name) {
    if (name.size() != fold.size()) return std::nullopt;
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == fold[i]) continue;
        if (i >= kMaskedBytes || !is_upper_ascii(fold[i]) || name[i] != (fold[i] | kCaseBit)) {
            return std::nullopt;
        }
        mask |= std::uint64_t{1} << i;
    }
    return static_cast<std::int64_t>(mask);
}

// The name from its fold and a stored mask; false when the mask names bytes that are no
// upper-case ASCII letters of the fold.
bool unmask(sqlite3_int64 stored, std::string_view fold, std::string* name) {
    if (stored < 0) return false;
    auto mask = static_cast<std::uint64_t>(stored);
    name->assign(fold);
    for (std::size_t i = 0; mask != 0; ++i, mask >>= 1) {
        if ((mask & 1) == 0) continue;
        if (i >= name->size() || !is_upper_ascii((*name)[i])) return false;
        (*name)[i] = static_cast<char>((*name)[i] | kCaseBit);
    }
    return true;
}

std::string_view blob_argument(sqlite3_value* value) {
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(value));
    const int size = sqlite3_value_bytes(value);
    if (bytes == nullptr || size <= 0) return {};
    return std::string_view(bytes, static_cast<std::size_t>(size));
}

void stored_name_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    const std::string_view fold = blob_argument(arguments[0]);
    const std::string_view name = blob_argument(arguments[1]);
    if (const std::optional<std::int64_t> mask = case_mask(fold, name)) {
        sqlite3_result_int64(context, *mask);
    } else {
        sqlite3_result_blob64(context, name.empty() ? kEmptyBlob : name.data(), name.size(),
                              SQLITE_TRANSIENT);
    }
}

void given_name_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    if (sqlite3_value_type(arguments[1]) != SQLITE_INTEGER) {
        const std::string_view name = blob_argument(arguments[1]);
        sqlite3_result_blob64(context, name.empty() ? kEmptyBlob : name.data(), name.size(),
                              SQLITE_TRANSIENT);
        return;
    }
    try {
        std::string name;
        if (unmask(sqlite3_value_int64(arguments[1]), blob_argument(arguments[0]), &name)) {
            sqlite3_result_blob64(context, name.empty() ? kEmptyBlob : name.data(), name.size(),
                                  SQLITE_TRANSIENT);
        }
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    }
}

}  // namespace

int bind_stored_name(sqlite3_stmt* statement, int index, std::string_view fold,
                     std::string_view name) {
    if (const std::optional<std::int64_t> mask = case_mask(fold, name)) {
        return sqlite3_bind_int64(statement, index, *mask);
    }
    return bind_text_blob(statement, index, name);
}

LONG given_name(sqlite3_stmt* statement, int column, std::string_view fold, std::string* name) {
    if (sqlite3_column_type(statement, column) != SQLITE_INTEGER) {
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
        const int size = sqlite3_column_bytes(statement, column);
        if (bytes == nullptr || size <= 0) {
            name->clear();
        } else {
            name->assign(bytes, static_cast<std::size_t>(size));
        }
        return ERROR_SUCCESS;
    }
    return unmask(sqlite3_column_int64(statement, column), fold, name) ? ERROR_SUCCESS
                                                                       : ERROR_BADDB;
}

int register_stored_name_functions(sqlite3* db) {
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
    const int result = sqlite3_create_function_v2(db, "quorvel_stored_name", 2, kFlags, nullptr,
                                                  stored_name_function, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) return result;
    return sqlite3_create_function_v2(db, "quorvel_given_name", 2, kFlags, nullptr,
                                      given_name_function, nullptr, nullptr, nullptr);
}

}  // namespace quorvel::service
