// Copying a hive out to a file, and a file's content into a hive.
//
// A backup is SQLite's online backup of the live hive, taken in one read snapshot, so it is
// consistent while other processes write, and it needs no more than read access. It becomes
// visible at its name only when complete and on disk.
//
// A restore is one write transaction on the live hive: every process sees it at its next
// read, as any commit, and the hive keeps its file, owner and mode. The file is read with
// SQLite's immutable flag (no lock, no journal or WAL of its own is ever touched) and judged
// before anything is taken from it. Its keys get row ids above every id the hive has had, so
// a handle that a running process holds on a key from before names a removed key, and never
// another key that happens to have its old id in the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "hive_connection.h"
#include "hive_file.h"
#include "hive_schema.h"
#include "hive_statements.h"
#include "sqlite_status.h"
#include "sqlite_uri.h"
#include "system_calls.h"

namespace quorvel::service {
namespace {

constexpr mode_t kBackupMode = 0600;
constexpr const char* kSourceSchema = "restore_source";

// The keys every machine hive has (see kSeedMachineSql), made again where a restored file
// lacks them, with ids above every id the hive has had.
#define QUORVEL_NEXT_KEY_ID "(SELECT max((SELECT max(id) FROM keys), top_removed) + 1 FROM hive)"
constexpr const char* kRestoreMachineSeedsSql =
    "INSERT INTO keys(id, parent, name, path) SELECT " QUORVEL_NEXT_KEY_ID
    ", 1, CAST('Software' AS BLOB), CAST('SOFTWARE' AS BLOB)"
    " WHERE NOT EXISTS(SELECT 1 FROM keys WHERE path = CAST('SOFTWARE' AS BLOB));"
    "INSERT INTO keys(id, parent, name, path) SELECT " QUORVEL_NEXT_KEY_ID
    ", (SELECT id FROM keys WHERE path = CAST('SOFTWARE' AS BLOB)), CAST('Classes' AS BLOB),"
    " CAST('SOFTWARE\\CLASSES' AS BLOB)"
    " WHERE NOT EXISTS(SELECT 1 FROM keys WHERE path = CAST('SOFTWARE\\CLASSES' AS BLOB));"
    "INSERT INTO keys(id, parent, name, path) SELECT " QUORVEL_NEXT_KEY_ID
    ", 1, CAST('System' AS BLOB), CAST('SYSTEM' AS BLOB)"
    " WHERE NOT EXISTS(SELECT 1 FROM keys WHERE path = CAST('SYSTEM' AS BLOB));";
#undef QUORVEL_NEXT_KEY_ID

std::string directory_of(const std::string& file) {
    const std::size_t slash = file.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

class TemporaryFile {
  public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile() {
        if (path_.empty()) return;
        system_calls().unlink(path_.c_str());
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            system_calls().unlink((path_ + suffix).c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

LONG sync_file(const std::string& path) {
    const int fd = system_calls().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return status_from_errno(errno);
    const int synced = system_calls().fsync(fd);
    const int error = errno;
    system_calls().close(fd);
    return synced == 0 ? ERROR_SUCCESS : status_from_errno(error);
}

}  // namespace

LONG HiveConnection::write_snapshot(const std::string& path, mode_t mode) {
    // The copy is of the hive as it is now.
    end_kept_snapshot();
    if (system_calls().chmod(path.c_str(), mode) != 0) return status_from_errno(errno);
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, hive_vfs_name());
    Database copy(raw);
    if (opened != SQLITE_OK) return status_from_sqlite(opened);
    // The copy is a new file that nobody reads until it is complete and synced below: no
    // journal and no syncs of its own.
    const int pragmas = sqlite3_exec(copy.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;",
                                     nullptr, nullptr, nullptr);
    if (pragmas != SQLITE_OK) return status_from_sqlite(pragmas);
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", db_.get(), "main");
    if (backup == nullptr) return status_from_sqlite(sqlite3_errcode(copy.get()));
    // All pages in one step: one read transaction on the hive, one snapshot.
    const int stepped = sqlite3_backup_step(backup, -1);
    const int finished = sqlite3_backup_finish(backup);
    if (stepped != SQLITE_DONE) return fail(stepped);
    if (finished != SQLITE_OK) return status_from_sqlite(finished);
    // A stand-in lives in memory, without a WAL: the copy of it is marked as a WAL hive, as
    // every hive is (closing checkpoints and removes the WAL that this makes).
    if (stands_in()) {
        const int marked =
            sqlite3_exec(copy.get(), "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
        if (marked != SQLITE_OK) return status_from_sqlite(marked);
    }
    if (sqlite3_close(copy.release()) != SQLITE_OK) return ERROR_REGISTRY_IO_FAILED;
    return sync_file(path);
}

LONG HiveConnection::copy_to(const std::string& file) {
    // As the platform's RegSaveKey: a backup never replaces a file.
    if (identity_at(file).exists) return ERROR_ALREADY_EXISTS;
    std::string pattern = file + ".new-XXXXXX";
    const int fd = system_calls().mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return status_from_errno(errno);
    system_calls().close(fd);
    TemporaryFile temporary(pattern);
    const LONG status = write_snapshot(temporary.path(), kBackupMode);
    if (status != ERROR_SUCCESS) return status;
    if (move_without_replacing(temporary.path().c_str(), file.c_str()) != 0) {
        return errno == EEXIST ? ERROR_ALREADY_EXISTS : status_from_errno(errno);
    }
    return sync_directory(directory_of(file));
}

namespace {

// Detaches the restore's source whatever happens: an attached file stays open otherwise.
class AttachedSource {
  public:
    explicit AttachedSource(sqlite3* db) : db_(db) {}
    ~AttachedSource() {
        if (attached_) {
            const std::string sql = std::string("DETACH ") + kSourceSchema;
            // Nothing is left to report it to; a source left attached closes with the
            // connection.
            static_cast<void>(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr));
        }
    }
    AttachedSource(const AttachedSource&) = delete;
    AttachedSource& operator=(const AttachedSource&) = delete;

    int attach(const std::string& file) {
        sqlite3_stmt* raw = nullptr;
        const std::string sql = std::string("ATTACH ?1 AS ") + kSourceSchema;
        int result = sqlite3_prepare_v2(db_, sql.c_str(), -1, &raw, nullptr);
        Statement statement(raw);
        if (result != SQLITE_OK) return result;
        const std::string uri = immutable_uri(file);
        result = sqlite3_bind_text(raw, 1, uri.c_str(), -1, SQLITE_TRANSIENT);
        if (result != SQLITE_OK) return result;
        result = sqlite3_step(raw);
        attached_ = result == SQLITE_DONE;
        return attached_ ? SQLITE_OK : result;
    }

  private:
    sqlite3* db_;
    bool attached_ = false;
};

// One row of integers from a query; false with *result set when the query fails.
bool query_integers(sqlite3* db, const char* sql, std::int64_t* values, int count, int* result) {
    sqlite3_stmt* raw = nullptr;
    *result = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    Statement statement(raw);
    if (*result != SQLITE_OK) return false;
    *result = sqlite3_step(raw);
    if (*result != SQLITE_ROW) return false;
    for (int i = 0; i < count; ++i) values[i] = sqlite3_column_int64(raw, i);
    *result = SQLITE_OK;
    return true;
}

LONG check_source_content(sqlite3* db, std::uint32_t* layout) {
    int result = SQLITE_OK;
    std::int64_t version = 0;
    if (!query_integers(db, "PRAGMA restore_source.user_version", &version, 1, &result)) {
        return status_from_sqlite(result);
    }
    *layout = static_cast<std::uint32_t>(version);
    {
        sqlite3_stmt* raw = nullptr;
        result = sqlite3_prepare_v2(db, "PRAGMA restore_source.quick_check(1)", -1, &raw, nullptr);
        Statement statement(raw);
        if (result != SQLITE_OK) return ERROR_BADDB;
        if (sqlite3_step(raw) != SQLITE_ROW) return ERROR_BADDB;
        const unsigned char* verdict = sqlite3_column_text(raw, 0);
        if (verdict == nullptr || std::string(reinterpret_cast<const char*>(verdict)) != "ok") {
            return ERROR_BADDB;
        }
    }
    // Layouts this release knows; a newer release's tables are not ours to read.
    if (*layout < kFirstHiveSchemaVersion || *layout > kHiveSchemaVersion) return ERROR_BADDB;
    // A root of row 1, every other key below a key that is there, every value on a key and
    // every part of a value on a value.
    const std::string values_on_keys =
        reads_as_current(*layout)
            ? in_layout_of(
                  " (SELECT count(*) FROM restore_source.value_heads AS v WHERE NOT"
                  "  EXISTS(SELECT 1 FROM restore_source.keys WHERE id = v.key)) +"
                  " (SELECT count(*) FROM restore_source.value_tails AS p WHERE NOT"
                  "  EXISTS(SELECT 1 FROM restore_source.value_heads AS v"
                  "   WHERE v.key = p.key AND v.fold = p.fold))",
                  *layout)
            : " (SELECT count(*) FROM restore_source.vals AS v WHERE NOT"
              "  EXISTS(SELECT 1 FROM restore_source.keys WHERE id = v.key))";
    const std::string counting =
        "SELECT (SELECT count(*) FROM restore_source.keys"
        "  WHERE id = 1 AND parent IS NULL AND path = x''),"
        " (SELECT count(*) FROM restore_source.keys AS k WHERE id != 1 AND NOT"
        "  EXISTS(SELECT 1 FROM restore_source.keys WHERE id = k.parent)), " +
        values_on_keys;
    std::int64_t counts[3] = {};
    if (!query_integers(db, counting.c_str(), counts, 3, &result)) return ERROR_BADDB;
    if (counts[0] != 1 || counts[1] != 0 || counts[2] != 0) return ERROR_BADDB;
    // Keys are found by their paths: in the current layout (earlier ones are folded again as
    // they are taken up, which refuses a key met before its parent) each key's path is its
    // parent's and its own name folded, which also leaves no parent chain that loops.
    if (*layout >= kHiveSchemaVersion) {
        std::int64_t misplaced = 0;
        if (!query_integers(
                db,
                "SELECT count(*) FROM restore_source.keys AS k"
                " JOIN restore_source.keys AS p ON p.id = k.parent WHERE k.id != 1 AND"
                " k.path IS NOT (CASE p.id WHEN 1 THEN quorvel_fold(k.name) ELSE"
                "  CAST(p.path || CAST('\\' AS BLOB) || quorvel_fold(k.name) AS BLOB) END)",
                &misplaced, 1, &result)) {
            return ERROR_BADDB;
        }
        if (misplaced != 0) return ERROR_BADDB;
    }
    if (reads_as_current(*layout)) {
        // A name stored as its fold's letters lowered names letters the fold has.
        std::int64_t unnamed = 0;
        const std::string unnamed_sql = in_layout_of(
            "SELECT count(*) FROM restore_source.value_heads"
            " WHERE quorvel_given_name(fold, name) IS NULL",
            *layout);
        if (!query_integers(db, unnamed_sql.c_str(), &unnamed, 1, &result)) {
            return ERROR_BADDB;
        }
        if (unnamed != 0) return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG HiveConnection::replace_content_from(const std::string& file) {
    if (!writable_) return ERROR_ACCESS_DENIED;
    // The source is attached outside any transaction.
    end_kept_snapshot();
    // A writable connection takes its hive to the current layout when it opens it.
    if (layout_ < kHiveSchemaVersion) return ERROR_REGISTRY_IO_FAILED;
    struct stat info {};
    if (system_calls().lstat(file.c_str(), &info) != 0) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : status_from_errno(errno);
    }
    if (!S_ISREG(info.st_mode)) return ERROR_BADDB;
    // The hive's own files change under an immutable reader.
    const FileIdentity source = identity_at(file);
    const std::string hive_file = sqlite3_db_filename(db_.get(), "main");
    for (const char* suffix : {"", "-wal", "-shm"}) {
        if (identity_at(hive_file + suffix) == source) return ERROR_INVALID_PARAMETER;
    }

    // Commits in a WAL beside the file would be passed over by an immutable reader: such a
    // file is a live hive (or a copy of one taken file by file), not a backup.
    struct stat wal {};
    if (system_calls().lstat((file + "-wal").c_str(), &wal) == 0 && wal.st_size > 0) {
        return ERROR_BADDB;
    }
    sqlite3* db = db_.get();
    AttachedSource attached(db);
    int result = attached.attach(file);
    if (result != SQLITE_OK)
        return (result & 0xFF) == SQLITE_CANTOPEN ? ERROR_ACCESS_DENIED : ERROR_BADDB;
    // Nothing but its header and schema has been read: judge it before taking anything.
    sqlite3_file* source_file = nullptr;
    if (sqlite3_file_control(db, kSourceSchema, SQLITE_FCNTL_FILE_POINTER, &source_file) !=
            SQLITE_OK ||
        source_file == nullptr) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    LONG status = check_hive_header(source_file, file);
    std::uint32_t source_layout = 0;
    if (status == ERROR_SUCCESS) status = check_source_content(db, &source_layout);
    if (status != ERROR_SUCCESS) return status;

    // Rows of the first layout have no write times, and its hives no removals.
    const bool timed = source_layout >= kSecondHiveSchemaVersion;
    const std::string written = timed ? "written" : "NULL";
    const std::string top_removed = timed ? "(SELECT top_removed FROM restore_source.hive)" : "0";
    const std::string key_of = "CASE key WHEN 1 THEN 1 ELSE key + ?1 END";
    std::string copy_sql =
        "DELETE FROM value_tails; DELETE FROM value_heads; DELETE FROM keys WHERE id != 1;"
        "UPDATE keys SET (class, written) = (SELECT class, " +
        written +
        " FROM restore_source.keys WHERE id = 1) WHERE id = 1;"
        "INSERT INTO keys(id, parent, name, path, class, written)"
        " SELECT id + ?1, CASE parent WHEN 1 THEN 1 ELSE parent + ?1 END, name, path, class, " +
        written + " FROM restore_source.keys WHERE id != 1 ORDER BY id;";
    if (reads_as_current(source_layout)) {
        // Names and sizes into the current layout's forms, from either layout's.
        copy_sql += "INSERT INTO value_heads(key, fold, name, type, size, data) SELECT " + key_of +
                    ", fold, quorvel_stored_name(fold, quorvel_given_name(fold, name)), type,"
                    " CASE WHEN size = length(CAST(data AS BLOB)) THEN 0 ELSE size END, data"
                    " FROM restore_source." +
                    in_layout_of("value_heads", source_layout) +
                    ";"
                    "INSERT INTO value_tails(key, fold, part, data) SELECT " +
                    key_of + ", fold, part, data FROM restore_source." +
                    in_layout_of("value_tails", source_layout) + ";";
    } else {
        // Names folded as that layout folded them, values whole: taken up below, in this
        // transaction, as a hive of that layout is taken up.
        copy_sql +=
            "CREATE TEMP TABLE vals(key INTEGER NOT NULL, fold BLOB, name BLOB NOT NULL,"
            " type INTEGER NOT NULL, data BLOB, written INTEGER);"
            "INSERT INTO temp.vals(key, fold, name, type, data, written) SELECT " +
            key_of + ", fold, name, type, data, " + written + " FROM restore_source.vals;";
    }
    copy_sql +=
        "UPDATE hive SET removals = removals + 1, top_removed = ?1 + max(0, " + top_removed + ");";

    Transaction transaction(*this);
    status = transaction.begin();
    if (status != ERROR_SUCCESS) return status;
    std::int64_t offset = 0;
    if (!query_integers(db, "SELECT max((SELECT max(id) FROM keys), top_removed) FROM hive",
                        &offset, 1, &result)) {
        return fail(result);
    }
    // The file's ids go above the hive's: a file whose ids (or highest removed id, which may
    // be any value in a file made elsewhere) would leave the hive less than half of the ids
    // SQLite holds, for the keys made after it, is not one of ours.
    const std::string source_top_sql =
        "SELECT CASE WHEN top < 0 THEN -1 ELSE max(ids, top) END FROM (SELECT"
        " ifnull((SELECT max(id) FROM restore_source.keys), 0) AS ids, " +
        (timed ? std::string("ifnull((SELECT CASE typeof(top_removed) WHEN 'integer' THEN"
                             " max(0, top_removed) ELSE -1 END FROM restore_source.hive), 0)")
               : std::string("0")) +
        " AS top)";
    std::int64_t source_top = 0;
    if (!query_integers(db, source_top_sql.c_str(), &source_top, 1, &result)) return fail(result);
    constexpr std::int64_t kHalfOfIds = std::numeric_limits<std::int64_t>::max() / 2;
    if (source_top < 0 || offset < 0 || offset > kHalfOfIds || source_top > kHalfOfIds - offset) {
        return ERROR_BADDB;
    }
    // Statement by statement, each with the offset bound.
    const char* tail = copy_sql.c_str();
    while (*tail != '\0') {
        sqlite3_stmt* raw = nullptr;
        result = sqlite3_prepare_v2(db, tail, -1, &raw, &tail);
        Statement statement(raw);
        if (result != SQLITE_OK) return fail(result);
        if (raw == nullptr) break;
        if (sqlite3_bind_parameter_count(raw) > 0) sqlite3_bind_int64(raw, 1, offset);
        result = sqlite3_step(raw);
        if (result != SQLITE_DONE) return fail(result);
    }
    status = refold_restored_content(db, source_layout);
    if (status != ERROR_SUCCESS) return status;
    if (hive_ == HiveKind::kMachine) {
        // HKEY_CLASSES_ROOT and the keys below HKEY_LOCAL_MACHINE must be there, whatever the
        // file held: nothing can make them again.
        result = sqlite3_exec(db, kRestoreMachineSeedsSql, nullptr, nullptr, nullptr);
        if (result != SQLITE_OK) return fail(result);
    }
    return transaction.commit();
}

}  // namespace quorvel::service
