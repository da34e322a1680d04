// The hive's layout as this connection finds it, the step that takes an older hive to the
// current one, and the statements that depend on the layout.
#include <algorithm>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hive_connection.h"
#include "hive_schema.h"
#include "hive_statements.h"
#include "key_path.h"
#include "sqlite_status.h"
#include "stored_name.h"

namespace quorvel::service {
namespace {

LONG read_layout(sqlite3* db, std::uint32_t* layout) {
    sqlite3_stmt* raw = nullptr;
    int result = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr);
    Statement statement(raw);
    if (result != SQLITE_OK) return status_from_sqlite(result);
    result = sqlite3_step(raw);
    if (result != SQLITE_ROW) return status_from_sqlite(result);
    *layout = static_cast<std::uint32_t>(sqlite3_column_int64(raw, 0));
    return ERROR_SUCCESS;
}

LONG exec(sqlite3* db, const char* sql) {
    return status_from_sqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// The name folded as key_path.h folds it, for the statements that read a hive of an earlier
// layout, whose stored folds are another function's.
void fold_function(sqlite3_context* context, int, sqlite3_value** arguments) {
    const auto* bytes = static_cast<const char*>(sqlite3_value_blob(arguments[0]));
    const int length = sqlite3_value_bytes(arguments[0]);
    try {
        const std::string fold =
            folded(std::string_view(bytes ? bytes : "", static_cast<std::size_t>(length)));
        sqlite3_result_blob64(context, fold.data(), fold.size(), SQLITE_TRANSIENT);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
    }
}

class Prepared {
  public:
    Prepared(sqlite3* db, const char* sql) {
        sqlite3_stmt* raw = nullptr;
        result_ = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
        statement_.reset(raw);
    }
    bool ok() const { return result_ == SQLITE_OK; }
    int result() const { return result_; }
    sqlite3_stmt* get() const { return statement_.get(); }

  private:
    Statement statement_;
    int result_ = SQLITE_OK;
};

std::string column_bytes(sqlite3_stmt* statement, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    const int length = sqlite3_column_bytes(statement, column);
    return std::string(bytes ? bytes : "", static_cast<std::size_t>(length > 0 ? length : 0));
}

// The name a key or value takes when its folded name is another's: its own with " (2)", or the
// first free number after it, its own shortened first where that would take it past limit
// characters, so that it can still be named in a call. is_taken counts the names the hive held
// before the step too, even those not yet visited: a name that already ends in a number keeps
// it.
template <typename IsTaken>
LONG free_name(const std::string& name, std::size_t limit, IsTaken is_taken, std::string* chosen) {
    for (int n = 2;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        std::string candidate(first_characters(name, limit - suffix.size()));
        candidate += suffix;
        bool taken = false;
        const LONG status = is_taken(folded(candidate), &taken);
        if (status != ERROR_SUCCESS) return status;
        if (!taken) {
            *chosen = std::move(candidate);
            return ERROR_SUCCESS;
        }
    }
}

struct KeyRecord {
    std::int64_t id;
    std::int64_t parent;
    std::string name;
};

// Every key's path folded again. Keys are visited by row id, so every parent comes before its
// children (a key is always made after its parent); of two keys whose names now fold alike
// below one parent, the older keeps its name and the newer one is renamed.
LONG refold_keys(sqlite3* db) {
    std::vector<KeyRecord> keys;
    {
        Prepared all(db, "SELECT id, parent, name FROM keys WHERE id != 1 ORDER BY id");
        if (!all.ok()) return status_from_sqlite(all.result());
        int result;
        while ((result = sqlite3_step(all.get())) == SQLITE_ROW) {
            keys.push_back({sqlite3_column_int64(all.get(), 0), sqlite3_column_int64(all.get(), 1),
                            column_bytes(all.get(), 2)});
        }
        if (result != SQLITE_DONE) return status_from_sqlite(result);
    }
    // Out of the way first: a zero byte starts no folded path.
    LONG status = exec(db, "UPDATE keys SET path = x'00' || CAST(id AS BLOB) WHERE id != 1");
    if (status != ERROR_SUCCESS) return status;

    Prepared parent_path(db, "SELECT path FROM keys WHERE id = ?1");
    Prepared taken(db, "SELECT 1 FROM keys WHERE path = ?1");
    // A sibling's name, as renamed if it was visited, as it was if not.
    Prepared named(db, "SELECT 1 FROM keys WHERE parent = ?1 AND quorvel_fold(name) = ?2 LIMIT 1");
    Prepared update(db, "UPDATE keys SET name = ?2, path = ?3 WHERE id = ?1");
    if (!parent_path.ok() || !taken.ok() || !named.ok() || !update.ok()) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    for (KeyRecord& key : keys) {
        StatementUse parent(parent_path.get());
        const int bound = sqlite3_bind_int64(parent.get(), 1, key.parent);
        if (bound != SQLITE_OK) return status_from_sqlite(bound);
        if (sqlite3_step(parent.get()) != SQLITE_ROW) return ERROR_BADDB;
        const std::string base = column_bytes(parent.get(), 0);
        if (!base.empty() && base.front() == '\0') return ERROR_BADDB;
        auto is_taken = [&](const std::string& fold, bool* result) {
            StatementUse use(taken.get());
            const std::string path = join_folded(base, fold);
            const int bound_path = bind_text_blob(use.get(), 1, path);
            if (bound_path != SQLITE_OK) return status_from_sqlite(bound_path);
            const int stepped = sqlite3_step(use.get());
            if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
                return status_from_sqlite(stepped);
            }
            *result = stepped == SQLITE_ROW;
            return ERROR_SUCCESS;
        };
        auto is_named = [&](const std::string& fold, bool* result) {
            const LONG found = is_taken(fold, result);
            if (found != ERROR_SUCCESS || *result) return found;
            StatementUse use(named.get());
            const int bound_name = first_failure(
                {sqlite3_bind_int64(use.get(), 1, key.parent), bind_text_blob(use.get(), 2, fold)});
            if (bound_name != SQLITE_OK) return status_from_sqlite(bound_name);
            const int stepped = sqlite3_step(use.get());
            if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
                return status_from_sqlite(stepped);
            }
            *result = stepped == SQLITE_ROW;
            return ERROR_SUCCESS;
        };
        bool collides = false;
        status = is_taken(folded(key.name), &collides);
        if (status == ERROR_SUCCESS && collides)
            status = free_name(key.name, kMaxKeyNameChars, is_named, &key.name);
        if (status != ERROR_SUCCESS) return status;
        StatementUse use(update.get());
        const std::string path = join_folded(base, folded(key.name));
        const int bound_row = first_failure({sqlite3_bind_int64(use.get(), 1, key.id),
                                             bind_text_blob(use.get(), 2, key.name),
                                             bind_text_blob(use.get(), 3, path)});
        if (bound_row != SQLITE_OK) return status_from_sqlite(bound_row);
        const int result = sqlite3_step(use.get());
        if (result != SQLITE_DONE) return status_from_sqlite(result);
    }
    return ERROR_SUCCESS;
}

// Every value into the current layout's tables, its name folded again. Of two values of a key
// whose names now fold alike, the one written last keeps its name (it is what the host stored
// most recently; values without a write time count as oldest, then by name) and the other is
// renamed.
LONG refold_values(sqlite3* db, bool make_tables) {
    LONG status = make_tables ? exec(db, kCreateValueTablesSql) : ERROR_SUCCESS;
    // Each key's time now holds its values' too.
    if (status == ERROR_SUCCESS) {
        status = exec(db,
                      "UPDATE keys SET written = (SELECT max(w) FROM (SELECT keys.written AS w"
                      " UNION ALL SELECT written FROM vals WHERE key = keys.id))");
    }
    if (status != ERROR_SUCCESS) return status;
    Prepared all(db,
                 "SELECT key, name, type, data, written FROM vals"
                 " ORDER BY key, written DESC NULLS LAST, name");
    Prepared insert(db,
                    "INSERT INTO value_heads(key, fold, name, type, size, data)"
                    " VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT DO NOTHING");
    Prepared taken(db,
                   "SELECT 1 FROM value_heads WHERE key = ?1 AND fold = ?2 UNION ALL"
                   " SELECT 1 FROM vals WHERE key = ?1 AND quorvel_fold(name) = ?2 LIMIT 1");
    Prepared part(db, "INSERT INTO value_tails(key, fold, part, data) VALUES(?1, ?2, ?3, ?4)");
    if (!all.ok() || !insert.ok() || !taken.ok() || !part.ok()) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    int result;
    while ((result = sqlite3_step(all.get())) == SQLITE_ROW) {
        const std::int64_t key = sqlite3_column_int64(all.get(), 0);
        std::string name = column_bytes(all.get(), 1);
        const std::string data = column_bytes(all.get(), 3);
        std::string fold = folded(name);
        auto store = [&](bool* stored) {
            StatementUse use(insert.get());
            const int bound = first_failure(
                {sqlite3_bind_int64(use.get(), 1, key), bind_text_blob(use.get(), 2, fold),
                 bind_stored_name(use.get(), 3, fold, name),
                 sqlite3_bind_int64(use.get(), 4, sqlite3_column_int64(all.get(), 2)),
                 sqlite3_bind_int64(use.get(), 5, stored_size(data.size())),
                 bind_blob(use.get(), 6, data.data(), std::min(data.size(), kValueHeadBytes))});
            if (bound != SQLITE_OK) return status_from_sqlite(bound);
            const int stepped = sqlite3_step(use.get());
            if (stepped != SQLITE_DONE) return status_from_sqlite(stepped);
            *stored = sqlite3_changes(db) > 0;
            return ERROR_SUCCESS;
        };
        bool stored = false;
        status = store(&stored);
        if (status == ERROR_SUCCESS && !stored) {
            auto is_taken = [&](const std::string& candidate, bool* answer) {
                StatementUse use(taken.get());
                const int bound = first_failure({sqlite3_bind_int64(use.get(), 1, key),
                                                 bind_text_blob(use.get(), 2, candidate)});
                if (bound != SQLITE_OK) return status_from_sqlite(bound);
                const int stepped = sqlite3_step(use.get());
                if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) {
                    return status_from_sqlite(stepped);
                }
                *answer = stepped == SQLITE_ROW;
                return ERROR_SUCCESS;
            };
            status = free_name(name, kMaxValueNameChars, is_taken, &name);
            fold = folded(name);
            if (status == ERROR_SUCCESS) status = store(&stored);
            if (status == ERROR_SUCCESS && !stored) status = ERROR_BADDB;
        }
        if (status == ERROR_SUCCESS) status = store_value_parts(part.get(), key, fold, data);
        if (status != ERROR_SUCCESS) return status;
    }
    if (result != SQLITE_DONE) return status_from_sqlite(result);
    return exec(db, "DROP TABLE vals");
}

struct MovedValue {
    std::int64_t key;
    std::string old_fold;
    std::string name;
    std::string fold;
};

// Every row of value_heads (and its parts in value_tails) whose name folds otherwise now,
// moved to its fold of now. Rows whose fold stays keep their names; of moved values whose
// names now fold like another's, the first by key and former fold keeps its name (these rows
// hold no write time of their own to choose by) and the other is renamed as refold_values
// renames.
LONG refold_value_rows(sqlite3* db) {
    std::vector<MovedValue> moved;
    {
        Prepared all(db, "SELECT key, fold, name FROM value_heads ORDER BY key, fold");
        if (!all.ok()) return status_from_sqlite(all.result());
        int result;
        while ((result = sqlite3_step(all.get())) == SQLITE_ROW) {
            MovedValue value{
                sqlite3_column_int64(all.get(), 0), column_bytes(all.get(), 1), {}, {}};
            // A row whose stored name names no letters of its fold stays as it is: it reads
            // as damaged, as it did, and the rest of the hive is taken up.
            if (given_name(all.get(), 2, value.old_fold, &value.name) != ERROR_SUCCESS) continue;
            value.fold = folded(value.name);
            if (value.fold != value.old_fold) moved.push_back(std::move(value));
        }
        if (result != SQLITE_DONE) return status_from_sqlite(result);
    }
    if (moved.empty()) return ERROR_SUCCESS;
    Prepared aside_head(db,
                        "UPDATE value_heads SET fold = x'00' || fold WHERE key = ?1 AND fold = ?2");
    Prepared aside_tail(db,
                        "UPDATE value_tails SET fold = x'00' || fold WHERE key = ?1 AND fold = ?2");
    Prepared taken(db, "SELECT 1 FROM value_heads WHERE key = ?1 AND fold = ?2");
    Prepared place_head(db,
                        "UPDATE value_heads SET fold = ?3, name = ?4"
                        " WHERE key = ?1 AND fold = x'00' || ?2");
    Prepared place_tail(db,
                        "UPDATE value_tails SET fold = ?3 WHERE key = ?1 AND fold = x'00' || ?2");
    if (!aside_head.ok() || !aside_tail.ok() || !taken.ok() || !place_head.ok() ||
        !place_tail.ok()) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    auto run = [](sqlite3_stmt* statement, std::int64_t key, const std::string& old_fold,
                  const std::string* fold, const std::string* stored_fold,
                  const std::string* name) {
        StatementUse use(statement);
        int result = first_failure(
            {sqlite3_bind_int64(use.get(), 1, key), bind_text_blob(use.get(), 2, old_fold)});
        if (result == SQLITE_OK && fold != nullptr) result = bind_text_blob(use.get(), 3, *fold);
        if (result == SQLITE_OK && name != nullptr) {
            result = bind_stored_name(use.get(), 4, *stored_fold, *name);
        }
        if (result == SQLITE_OK) result = sqlite3_step(use.get());
        return result == SQLITE_DONE ? ERROR_SUCCESS : status_from_sqlite(result);
    };
    // Out of the way first, all of them: a zero byte starts no name's fold, and a value may
    // move to a fold that another moving value leaves.
    for (const MovedValue& value : moved) {
        LONG status = run(aside_head.get(), value.key, value.old_fold, nullptr, nullptr, nullptr);
        if (status == ERROR_SUCCESS) {
            status = run(aside_tail.get(), value.key, value.old_fold, nullptr, nullptr, nullptr);
        }
        if (status != ERROR_SUCCESS) return status;
    }
    // The folds still to be placed, so that a renamed value takes none of them.
    std::multiset<std::pair<std::int64_t, std::string>> pending;
    for (const MovedValue& value : moved) pending.emplace(value.key, value.fold);
    for (MovedValue& value : moved) {
        pending.erase(pending.find({value.key, value.fold}));
        auto is_stored = [&](const std::string& candidate, bool* answer) {
            StatementUse use(taken.get());
            const int bound = first_failure({sqlite3_bind_int64(use.get(), 1, value.key),
                                             bind_text_blob(use.get(), 2, candidate)});
            if (bound != SQLITE_OK) return status_from_sqlite(bound);
            const int stepped = sqlite3_step(use.get());
            if (stepped != SQLITE_ROW && stepped != SQLITE_DONE) return status_from_sqlite(stepped);
            *answer = stepped == SQLITE_ROW;
            return ERROR_SUCCESS;
        };
        auto is_taken = [&](const std::string& candidate, bool* answer) {
            if (pending.count({value.key, candidate}) != 0) {
                *answer = true;
                return ERROR_SUCCESS;
            }
            return is_stored(candidate, answer);
        };
        bool collides = false;
        LONG status = is_stored(value.fold, &collides);
        if (status == ERROR_SUCCESS && collides) {
            status = free_name(value.name, kMaxValueNameChars, is_taken, &value.name);
            value.fold = folded(value.name);
        }
        if (status == ERROR_SUCCESS) {
            status = run(place_head.get(), value.key, value.old_fold, &value.fold, &value.fold,
                         &value.name);
        }
        if (status == ERROR_SUCCESS) {
            status =
                run(place_tail.get(), value.key, value.old_fold, &value.fold, nullptr, nullptr);
        }
        if (status != ERROR_SUCCESS) return status;
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG store_value_parts(sqlite3_stmt* insert_part, std::int64_t key, std::string_view fold,
                       std::string_view data) {
    std::int64_t number = 1;
    for (std::size_t offset = kValueHeadBytes; offset < data.size();
         offset += kValuePartBytes, ++number) {
        const std::string_view piece = data.substr(offset, kValuePartBytes);
        StatementUse use(insert_part);
        int result = sqlite3_bind_int64(use.get(), 1, key);
        if (result == SQLITE_OK) result = bind_text_blob(use.get(), 2, fold);
        if (result == SQLITE_OK) result = sqlite3_bind_int64(use.get(), 3, number);
        if (result == SQLITE_OK) result = bind_text_blob(use.get(), 4, piece);
        if (result == SQLITE_OK) result = sqlite3_step(use.get());
        if (result != SQLITE_DONE) return status_from_sqlite(result);
    }
    return ERROR_SUCCESS;
}

std::string in_layout_of(std::string_view sql, std::uint32_t layout) {
    std::string text(sql);
    if (layout != kThirdHiveSchemaVersion) return text;
    const std::pair<std::string_view, std::string_view> kRenamed[] = {
        {"value_heads", kThirdLayoutValueHeads}, {"value_tails", kThirdLayoutValueTails}};
    for (const auto& [now, then] : kRenamed) {
        for (std::size_t at = text.find(now); at != std::string::npos;
             at = text.find(now, at + then.size())) {
            text.replace(at, now.size(), then);
        }
    }
    return text;
}

LONG refold_restored_content(sqlite3* db, std::uint32_t layout) {
    if (layout >= kHiveSchemaVersion) return ERROR_SUCCESS;
    const LONG status = refold_keys(db);
    if (status != ERROR_SUCCESS) return status;
    return reads_as_current(layout) ? refold_value_rows(db) : refold_values(db, false);
}

LONG HiveConnection::register_functions() {
    int result = sqlite3_create_function_v2(db_.get(), "quorvel_fold", 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                                            nullptr, fold_function, nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) result = register_stored_name_functions(db_.get());
    return result == SQLITE_OK ? ERROR_SUCCESS : fail(result);
}

bool HiveConnection::layout_moved_on() {
    if (layout_ >= kHiveSchemaVersion) return false;
    // Asked in a snapshot of its own: the kept one may be older than the layout's step.
    end_kept_snapshot();
    std::uint32_t now = 0;
    return read_layout(db_.get(), &now) == ERROR_SUCCESS && now != layout_;
}

LONG HiveConnection::bring_layout_up_to_date() {
    sqlite3* db = db_.get();
    LONG status = read_layout(db, &layout_);
    if (status != ERROR_SUCCESS || layout_ >= kHiveSchemaVersion || !writable_) return status;
    // Another process may be taking the hive up at the same moment: look again under the
    // write lock.
    status = exec(db, "BEGIN IMMEDIATE");
    if (status != ERROR_SUCCESS) return status;
    status = read_layout(db, &layout_);
    if (status == ERROR_SUCCESS && layout_ < kSecondHiveSchemaVersion) {
        status = exec(db, kUpgradeFromFirstLayoutSql);
    }
    // Layouts 1 and 2 go straight to the current one.
    const bool refold = layout_ < kThirdHiveSchemaVersion;
    if (status == ERROR_SUCCESS && refold) status = refold_keys(db);
    if (status == ERROR_SUCCESS && refold) status = refold_values(db, true);
    if (status == ERROR_SUCCESS && layout_ == kThirdHiveSchemaVersion) {
        status = exec(db, kUpgradeFromThirdLayoutSql);
    }
    // Layouts 3 and 4 folded some names wrongly (see kFourthHiveSchemaVersion).
    const bool fold_again = !refold && layout_ < kHiveSchemaVersion;
    if (status == ERROR_SUCCESS && fold_again) status = refold_keys(db);
    if (status == ERROR_SUCCESS && fold_again) status = refold_value_rows(db);
    if (status == ERROR_SUCCESS && layout_ < kHiveSchemaVersion) {
        const std::string set_layout =
            "PRAGMA user_version = " + std::to_string(kHiveSchemaVersion);
        status = exec(db, set_layout.c_str());
    }
    if (status == ERROR_SUCCESS) status = exec(db, "COMMIT");
    // Every row may have moved: an index of the earlier layout is built anew.
    finish_read_index(status == ERROR_SUCCESS);
    if (status != ERROR_SUCCESS) {
        exec(db, "ROLLBACK");
        // A hive that cannot be taken up now (a full or failing disk, a writer holding it)
        // still reads as it is, as it does for a process that may not write it; only writes
        // wait until it can be taken up (the session opens it again for them).
        if (status == kHiveReplaced || status == ERROR_BADDB || status == ERROR_NOT_ENOUGH_MEMORY) {
            return status;
        }
        writable_ = false;
        take_up_failure_ = status;
        return read_layout(db, &layout_);
    }
    return read_layout(db, &layout_);
}

}  // namespace quorvel::service
