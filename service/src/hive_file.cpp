#include "hive_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "hive_schema.h"
#include "sqlite_handles.h"
#include "sqlite_status.h"
#include "system_calls.h"

namespace quorvel::service {
namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
constexpr unsigned char kWalFormat = 2;
// A WAL file's header: its magic (either byte order of its checksums), format, page size.
constexpr std::size_t kWalHeaderSize = 32;
constexpr std::size_t kWalFrameHeaderSize = 24;
constexpr std::uint32_t kWalMagic = 0x377f0682u;

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) system_calls().close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

std::uint32_t read_u32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

enum class HeaderVerdict { kOurs, kForeign, kShort };

HeaderVerdict judge_header(const unsigned char* header, sqlite3_int64 file_size,
                           std::uint32_t* page_size_out) {
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return HeaderVerdict::kForeign;
    if (read_u32(header + 68) != kHiveApplicationId) return HeaderVerdict::kForeign;
    const std::uint32_t layout = read_u32(header + 60);
    if (layout < kFirstHiveSchemaVersion || layout > kHiveSchemaVersion) {
        return HeaderVerdict::kForeign;
    }
    if (header[18] != kWalFormat || header[19] != kWalFormat) return HeaderVerdict::kForeign;
    std::uint32_t page_size = (std::uint32_t{header[16]} << 8) | header[17];
    if (page_size == 1) page_size = 65536;
    if (page_size < 512 || (page_size & (page_size - 1)) != 0) return HeaderVerdict::kForeign;
    *page_size_out = page_size;
    if (file_size % page_size != 0) return HeaderVerdict::kShort;
    // The page count in the header is valid when the change counter matches the
    // version-valid-for number; SQLite keeps them so in every file it writes.
    const std::uint32_t pages = read_u32(header + 28);
    if (pages != 0 && read_u32(header + 24) == read_u32(header + 92) &&
        static_cast<std::uint64_t>(file_size) < std::uint64_t{pages} * page_size) {
        return HeaderVerdict::kShort;
    }
    return HeaderVerdict::kOurs;
}

// Whether a WAL beside the hive holds at least one frame of the hive's page size: then the
// pages the main file lacks may be in it, and SQLite, which reads through the WAL, is the one
// to judge. Read with a descriptor of its own: SQLite holds no POSIX lock on the WAL file, so
// closing it releases none of SQLite's.
bool wal_may_hold_the_rest(const std::string& hive_path, std::uint32_t page_size) {
    const std::string wal = hive_path + "-wal";
    FileDescriptor fd(system_calls().open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0));
    if (fd.get() < 0) return false;
    struct stat info {};
    if (system_calls().fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (static_cast<std::uint64_t>(info.st_size) <
        kWalHeaderSize + kWalFrameHeaderSize + std::uint64_t{page_size}) {
        return false;
    }
    unsigned char header[kWalHeaderSize];
    if (system_calls().pread(fd.get(), header, sizeof header, 0) !=
        static_cast<ssize_t>(sizeof header)) {
        return false;
    }
    return (read_u32(header) & ~1u) == kWalMagic && read_u32(header + 8) == page_size;
}

}  // namespace

LONG check_hive_header(sqlite3_file* file, const std::string& path) {
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return ERROR_REGISTRY_IO_FAILED;
    if (size < static_cast<sqlite3_int64>(kHeaderSize)) return ERROR_BADDB;
    unsigned char header[kHeaderSize];
    if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return ERROR_BADDB;
    std::uint32_t page_size = 0;
    switch (judge_header(header, size, &page_size)) {
        case HeaderVerdict::kOurs:
            return ERROR_SUCCESS;
        case HeaderVerdict::kForeign:
            return ERROR_BADDB;
        case HeaderVerdict::kShort:
            // A checkpoint writes page 1, with the new page count, before the pages that
            // extend the file, from the WAL that keeps every one of them until the checkpoint
            // is complete: a checkpoint under way, or one cut short by a crash or a full disk,
            // leaves a short file beside a WAL, which SQLite reads through and the next
            // checkpoint completes. A short file with no WAL to explain it was cut.
            return wal_may_hold_the_rest(path, page_size) ? ERROR_SUCCESS : ERROR_BADDB;
    }
    return ERROR_BADDB;
}

namespace {

LONG exec(sqlite3* db, const char* sql) {
    return status_from_sqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

struct SqliteFree {
    void operator()(unsigned char* bytes) const { sqlite3_free(bytes); }
};
using SqliteBytes = std::unique_ptr<unsigned char, SqliteFree>;

// The new hive's bytes, made in memory: a file that SQLite wrote in WAL mode and checkpointed,
// with nothing of it on disk until it is complete.
LONG hive_image(HiveKind hive, SqliteBytes* image, sqlite3_int64* size) {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK) return status_from_sqlite(opened);
    LONG status = fill_new_hive(db.get(), hive);
    if (status != ERROR_SUCCESS) return status;
    image->reset(sqlite3_serialize(db.get(), "main", size, 0));
    if (!*image || *size < static_cast<sqlite3_int64>(kHeaderSize)) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // What PRAGMA journal_mode=WAL records in a file: its read and write versions.
    image->get()[18] = kWalFormat;
    image->get()[19] = kWalFormat;
    return ERROR_SUCCESS;
}

// Writes the image and syncs it: a file that is linked into place is complete on disk first.
LONG write_synced(int fd, const unsigned char* bytes, sqlite3_int64 size) {
    sqlite3_int64 done = 0;
    while (done < size) {
        const ssize_t written =
            system_calls().pwrite(fd, bytes + done, static_cast<size_t>(size - done), done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return status_from_errno(errno);
        }
        if (written == 0) return ERROR_REGISTRY_IO_FAILED;
        done += written;
    }
    if (system_calls().fsync(fd) != 0) return status_from_errno(errno);
    return ERROR_SUCCESS;
}

}  // namespace

// The name's entry, then the folder's, on disk: a hive that a caller was told exists stays.
LONG sync_directory(const std::string& directory) {
    FileDescriptor dir(
        system_calls().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    // A folder the caller may write but not read cannot be opened to be synced.
    if (dir.get() < 0) return errno == EACCES ? ERROR_SUCCESS : status_from_errno(errno);
    if (system_calls().fsync(dir.get()) != 0 && errno != EINVAL) return status_from_errno(errno);
    return ERROR_SUCCESS;
}

namespace {

bool is_missing_feature(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOSYS ||
           error == EPERM;
}

// ERROR_SUCCESS when the hive's name now holds a hive, whoever put it there; a file that
// appeared there meanwhile is kept. *unsupported when the file system cannot link a nameless
// file, and nothing was done.
LONG create_nameless(const HiveLocation& location, const unsigned char* bytes, sqlite3_int64 size,
                     bool* unsupported) {
    *unsupported = false;
    FileDescriptor file(system_calls().open(location.directory.c_str(),
                                            O_TMPFILE | O_RDWR | O_CLOEXEC, location.file_mode));
    if (file.get() < 0) {
        if (!is_missing_feature(errno)) return status_from_errno(errno);
        *unsupported = true;
        return ERROR_SUCCESS;
    }
    if (system_calls().fchmod(file.get(), location.file_mode) != 0) return status_from_errno(errno);
    LONG status = write_synced(file.get(), bytes, size);
    if (status != ERROR_SUCCESS) return status;
    // Through /proc, which any process may link from; without /proc, the descriptor itself,
    // which needs a privilege.
    const std::string by_descriptor = "/proc/self/fd/" + std::to_string(file.get());
    int linked = system_calls().linkat(AT_FDCWD, by_descriptor.c_str(), AT_FDCWD,
                                       location.file.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) {
        linked =
            system_calls().linkat(file.get(), "", AT_FDCWD, location.file.c_str(), AT_EMPTY_PATH);
    }
    if (linked != 0 && errno != EEXIST) {
        if (!is_missing_feature(errno)) return status_from_errno(errno);
        *unsupported = true;
        return ERROR_SUCCESS;
    }
    return ERROR_SUCCESS;
}

}  // namespace

// Moves the temporary file to the hive's name unless a file is there: a rename that refuses to
// replace, which leaves no moment with both names; where the file system has none, a link
// and an unlink.
int move_without_replacing(const char* from, const char* to) {
    constexpr unsigned kRenameNoReplace = 1;
    if (system_calls().renameat2(AT_FDCWD, from, AT_FDCWD, to, kRenameNoReplace) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
    return system_calls().link(from, to);
}

namespace {

// The prefix of the temporary names of the hive at file: "<file>.new-<pid>-".
std::string temporary_prefix(const HiveLocation& location) {
    const std::size_t slash = location.file.find_last_of('/');
    return location.file.substr(slash + 1) + ".new-";
}

// Where the file system cannot link a nameless file, a hive is made under a temporary name
// that carries the maker's process id (and older makers used one without it); one left by a
// process that no longer runs (killed while making it) is removed, when it is the caller's
// own. A name without a process id is removed once it is an hour old.
void remove_stale_temporaries(const HiveLocation& location) {
    const std::string prefix = temporary_prefix(location);
    DIR* dir = system_calls().opendir(location.directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = system_calls().readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
        const std::string path = location.directory + "/" + name;
        struct stat info {};
        if (system_calls().lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != geteuid()) {
            continue;
        }
        const char* digits = name + prefix.size();
        char* end = nullptr;
        const long pid = std::strtol(digits, &end, 10);
        bool stale = false;
        if (end != digits && *end == '-' && pid > 0) {
            stale = pid != getpid() && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        } else {
            constexpr std::time_t kOldMakerGraceSeconds = 3600;
            stale = std::time(nullptr) - info.st_mtime > kOldMakerGraceSeconds;
        }
        if (stale) system_calls().unlink(path.c_str());
    }
    system_calls().closedir(dir);
}

LONG create_named(const HiveLocation& location, const unsigned char* bytes, sqlite3_int64 size) {
    std::string temporary = location.directory + "/" + temporary_prefix(location) +
                            std::to_string(getpid()) + "-XXXXXX";
    FileDescriptor file(system_calls().mkostemp(temporary.data(), O_CLOEXEC));
    if (file.get() < 0) return status_from_errno(errno);
    LONG status = ERROR_SUCCESS;
    if (system_calls().fchmod(file.get(), location.file_mode) != 0)
        status = status_from_errno(errno);
    if (status == ERROR_SUCCESS) status = write_synced(file.get(), bytes, size);
    if (status == ERROR_SUCCESS &&
        move_without_replacing(temporary.c_str(), location.file.c_str()) != 0 && errno != EEXIST) {
        status = status_from_errno(errno);
    }
    // Gone already when it was renamed.
    system_calls().unlink(temporary.c_str());
    return status;
}

}  // namespace

LONG fill_new_hive(sqlite3* db, HiveKind hive) {
    const std::string pragmas = "PRAGMA application_id=" + std::to_string(kHiveApplicationId) +
                                "; PRAGMA user_version=" + std::to_string(kHiveSchemaVersion) + ";";
    LONG status = exec(db, pragmas.c_str());
    if (status == ERROR_SUCCESS) status = exec(db, "BEGIN");
    if (status == ERROR_SUCCESS) status = exec(db, kCreateSchemaSql);
    if (status == ERROR_SUCCESS) status = exec(db, kCreateValueTablesSql);
    if (status == ERROR_SUCCESS && hive == HiveKind::kMachine) status = exec(db, kSeedMachineSql);
    if (status == ERROR_SUCCESS) status = exec(db, "COMMIT");
    return status;
}

LONG create_hive_file(const HiveLocation& location, HiveKind hive) {
    LONG made = make_missing_folders(location.folder, location.directory_mode);
    if (made == ERROR_SUCCESS) {
        made = check_registry_folder(location.directory, location.root_may_own_directory);
    }
    if (made != ERROR_SUCCESS) return made;
    // Creation is rare: each one looks for what an earlier maker killed midway left.
    remove_stale_temporaries(location);
    SqliteBytes image;
    sqlite3_int64 size = 0;
    LONG status = hive_image(hive, &image, &size);
    if (status != ERROR_SUCCESS) return status;
    bool unsupported = false;
    status = create_nameless(location, image.get(), size, &unsupported);
    if (status == ERROR_SUCCESS && unsupported) status = create_named(location, image.get(), size);
    if (status != ERROR_SUCCESS) return status;
    status = sync_directory(location.directory);
    // The folder itself may be new, made just now for this hive: its own entry too, as far as
    // the caller may sync the folder it is in.
    const std::size_t slash = location.directory.find_last_of('/');
    if (status == ERROR_SUCCESS && slash != std::string::npos) {
        (void)sync_directory(slash == 0 ? std::string("/") : location.directory.substr(0, slash));
    }
    return status;
}

}  // namespace quorvel::service
