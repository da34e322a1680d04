// Which file a connection opens, and how.
//
// - The hive itself, for reading and writing where its permissions allow, else for reading.
// - The machine hive's published copy, immutable, for anyone who may not open the hive or may
//   only read it while a copy is published: such readers never lock a file that a writer of
//   the machine hive waits on (the hive's own files are its owner's alone).
// - The hive itself, immutable, for a reader that SQLite could not serve otherwise: no WAL
//   beside it (a hive shipped, copied or restored as one file) or a WAL with nothing in it and
//   no WAL index that the reader may make (read-only media, a folder it cannot write). Nothing
//   committed can be missed then; a writer who starts a WAL later sends the reader to open
//   again (see HiveFileWatch::note_companions).
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <string>

#include "folder_trust.h"
#include "hive_connection.h"
#include "hive_file.h"
#include "sqlite_status.h"
#include "sqlite_uri.h"
#include "system_calls.h"

namespace quorvel::service {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_URI
#ifdef SQLITE_OPEN_NOFOLLOW
                           | SQLITE_OPEN_NOFOLLOW
#endif
    ;

struct FileState {
    bool exists = false;
    off_t size = 0;
};

FileState state_of(const std::string& path) {
    struct stat info {};
    FileState state;
    if (system_calls().lstat(path.c_str(), &info) != 0) return state;
    state.exists = true;
    state.size = info.st_size;
    return state;
}

bool on_read_only_media(const std::string& directory) {
    struct statvfs info {};
    return system_calls().statvfs(directory.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

// Whether a connection that may only read needs the file opened immutable: SQLite reads a WAL
// hive only through a WAL and a WAL index, which such a reader cannot make.
bool needs_immutable(const HiveLocation& location) {
    const FileState wal = state_of(location.file + "-wal");
    if (!wal.exists) return true;
    // Commits in a WAL are read only through SQLite's WAL index: never skip them.
    if (wal.size > 0) return false;
    return !state_of(location.file + "-shm").exists || on_read_only_media(location.directory);
}

// Only the hive's owner keeps its read index, in the owner's folder: another user's index
// would be one the owner's readers never look at.
bool owned_by_us(const std::string& path) {
    struct stat info {};
    return system_calls().lstat(path.c_str(), &info) == 0 && info.st_uid == effective_user();
}

}  // namespace

int HiveConnection::open_database(const std::string& name, int flags) {
    db_.reset();
    sqlite3* raw = nullptr;
    const int result = sqlite3_open_v2(name.c_str(), &raw, flags | kOpenFlags, hive_vfs_name());
    db_.reset(raw);
    return result;
}

LONG HiveConnection::judge_main_file(const std::string& path) {
    // Opening has read nothing but the header; the file is judged before any statement runs.
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_.get(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr) {
        return ERROR_REGISTRY_IO_FAILED;
    }
    return check_hive_header(file, path);
}

bool HiveConnection::published_copy_exists() const {
    return hive_ == HiveKind::kMachine && identity_at(location_.file + kPublishedSuffix).exists;
}

LONG HiveConnection::open_file(const HiveLocation& location) {
    location_ = location;
    const FileIdentity before = identity_at(location.file);
    const int result = open_database(location.file, SQLITE_OPEN_READWRITE);
    if (result != SQLITE_OK) {
        const LONG status = fail(result);
        if (status == ERROR_ACCESS_DENIED && published_copy_exists()) return open_published();
        return status;
    }
    // The same file at the path before and after the open is the file SQLite opened.
    if (!before.exists || identity_at(location.file) != before) return kHiveReplaced;
    const bool read_only = sqlite3_db_readonly(db_.get(), "main") == 1;
    if (read_only && published_copy_exists()) return open_published();
    LONG status = judge_main_file(location.file);
    if (status != ERROR_SUCCESS) return status;
    if (read_only && needs_immutable(location)) {
        status = open_immutable(location.file, before);
        if (status != ERROR_SUCCESS) return status;
    }
    watch_ = HiveFileWatch(location.file, before);
    if (immutable_) watch_.note_companions();
    writer_queue_.use_hive(location.file);
    generation_ = register_hive_file(hive_, before);
    status = finish_opening();
    if (status != ERROR_SUCCESS) return status;
    if (!immutable_) watch_.note_wal();  // the first statements have opened it
    if (writable_ && hive_ == HiveKind::kMachine) keep_to_owner();
    return ERROR_SUCCESS;
}

LONG HiveConnection::open_immutable(const std::string& path, const FileIdentity& expected) {
    const int result = open_database(immutable_uri(path), SQLITE_OPEN_READONLY);
    if (result != SQLITE_OK) return fail(result);
    if (identity_at(path) != expected) return kHiveReplaced;
    immutable_ = true;
    commit_watch_.attach_immutable();
    return judge_main_file(path);
}

LONG HiveConnection::open_published() {
    const std::string published = location_.file + kPublishedSuffix;
    // Only a copy that the hive's owner made speaks for the hive (the folder is theirs too).
    struct stat hive_info {};
    struct stat copy_info {};
    if (system_calls().lstat(location_.file.c_str(), &hive_info) != 0 ||
        system_calls().lstat(published.c_str(), &copy_info) != 0 || !S_ISREG(copy_info.st_mode) ||
        copy_info.st_uid != hive_info.st_uid) {
        return ERROR_ACCESS_DENIED;
    }
    const FileIdentity copy = identity_at(published);
    LONG status = open_immutable(published, copy);
    if (status != ERROR_SUCCESS) return status;
    published_ = true;
    watch_ = HiveFileWatch(published, copy);
    // Copies come and go with every commit; the hive they are copies of is what handles hold.
    generation_ = register_hive_file(hive_, identity_at(location_.file));
    return finish_opening();
}

LONG HiveConnection::finish_opening() {
    // Known before the layout is brought up to date: a hive taken up to a later layout gets
    // its index built anew.
    if (!immutable_ && !published_ && !stands_in() &&
        (hive_ == HiveKind::kUser || hive_ == HiveKind::kMachine) && owned_by_us(location_.file)) {
        index_path_ = read_index_path(location_.file, hive_ == HiveKind::kMachine);
    }
    const LONG status = configure();
    if (replaced_) return kHiveReplaced;
    return status;
}

}  // namespace quorvel::service
