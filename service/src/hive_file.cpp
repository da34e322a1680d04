#include "hive_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "hive_schema.h"
#include "sqlite_handles.h"
#include "sqlite_status.h"

namespace quorvel::service {
namespace {

constexpr std::size_t kHeaderSize = 100;
constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
constexpr unsigned char kWalFormat = 2;

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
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

HeaderVerdict judge_header(const unsigned char* header, sqlite3_int64 file_size) {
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

}  // namespace

LONG hive_file_state(const char* path) {
    struct stat info {};
    if (lstat(path, &info) != 0) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : status_from_errno(errno);
    }
    // A symbolic link or anything but a regular file is not a hive this service made.
    return S_ISREG(info.st_mode) ? ERROR_SUCCESS : ERROR_BADDB;
}

LONG check_hive_header(sqlite3_file* file) {
    // A checkpoint in another process writes page 1 (with the new page count) before the pages
    // that extend the file, so a hive can look short for a moment; only a lasting shortfall
    // is a truncated file.
    constexpr int kAttempts = 10;
    for (int attempt = 0;; ++attempt) {
        sqlite3_int64 size = 0;
        if (file->pMethods->xFileSize(file, &size) != SQLITE_OK) return ERROR_REGISTRY_IO_FAILED;
        if (size < static_cast<sqlite3_int64>(kHeaderSize)) return ERROR_BADDB;
        unsigned char header[kHeaderSize];
        if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) {
            return ERROR_BADDB;
        }
        switch (judge_header(header, size)) {
            case HeaderVerdict::kOurs:
                return ERROR_SUCCESS;
            case HeaderVerdict::kForeign:
                return ERROR_BADDB;
            case HeaderVerdict::kShort:
                if (attempt + 1 >= kAttempts) return ERROR_BADDB;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                break;
        }
    }
}

namespace {

LONG exec(sqlite3* db, const char* sql) {
    return status_from_sqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

LONG initialise(const std::string& path, HiveKind hive) {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK) return status_from_sqlite(opened);
    const std::string pragmas =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
        " PRAGMA application_id=" +
        std::to_string(kHiveApplicationId) +
        "; PRAGMA user_version=" + std::to_string(kHiveSchemaVersion) + ";";
    LONG status = exec(db.get(), pragmas.c_str());
    if (status == ERROR_SUCCESS) status = exec(db.get(), "BEGIN");
    if (status == ERROR_SUCCESS) status = exec(db.get(), kCreateSchemaSql);
    if (status == ERROR_SUCCESS && hive == HiveKind::kMachine) {
        status = exec(db.get(), kSeedMachineSql);
    }
    if (status == ERROR_SUCCESS) status = exec(db.get(), "COMMIT");
    if (status != ERROR_SUCCESS) return status;
    // Closing the only connection checkpoints the WAL into the file and removes it: what gets
    // linked into place is one self-contained file.
    if (sqlite3_close(db.release()) != SQLITE_OK) return ERROR_REGISTRY_IO_FAILED;
    return ERROR_SUCCESS;
}

}  // namespace

int link_without_replacing(const char* from, const char* to) {
    if (link(from, to) == 0) return 0;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
        // File systems without hard links: a rename that refuses to replace.
#ifdef SYS_renameat2
    constexpr unsigned kRenameNoReplace = 1;
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kRenameNoReplace));
#else
    errno = EOPNOTSUPP;
    return -1;
#endif
}

void sync_directory(const std::string& directory) {
    FileDescriptor dir(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
}

LONG create_hive_file(const HiveLocation& location, HiveKind hive) {
    const LONG made = ensure_directory(location.directory, location.directory_mode);
    if (made != ERROR_SUCCESS) return made;
    std::string temporary = location.file + ".new-XXXXXX";
    {
        FileDescriptor file(mkostemp(temporary.data(), O_CLOEXEC));
        if (file.get() < 0) return status_from_errno(errno);
        if (fchmod(file.get(), location.file_mode) != 0) {
            const int error = errno;
            unlink(temporary.c_str());
            return status_from_errno(error);
        }
    }
    LONG status = initialise(temporary, hive);
    if (status == ERROR_SUCCESS) {
        FileDescriptor file(open(temporary.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0 || fsync(file.get()) != 0) status = status_from_errno(errno);
    }
    if (status == ERROR_SUCCESS &&
        link_without_replacing(temporary.c_str(), location.file.c_str()) != 0 && errno != EEXIST) {
        status = status_from_errno(errno);
    }
    unlink(temporary.c_str());
    const std::string wal = temporary + "-wal";
    const std::string shm = temporary + "-shm";
    unlink(wal.c_str());
    unlink(shm.c_str());
    if (status == ERROR_SUCCESS) sync_directory(location.directory);
    return status;
}

}  // namespace quorvel::service
