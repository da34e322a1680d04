// The machine hive's published copy.
//
// Every user reads the machine hive, and a user who may open a hive's WAL index may hold the
// lock bytes in it that writers wait on (an fcntl read lock needs only read access). So the
// hive's files are its owner's alone, and after every commit a writer publishes a complete
// read-only copy beside it: written under a temporary name in the hive's folder, synced,
// renamed over the published name, and the folder synced. Readers open the copy immutable
// (no lock at all) and notice a new one by its inode within kHiveIdentityCheckInterval.
// Writers publish one at a time, under a lock on a file only they may open, each copy taken
// after the last commit: the copy that stays is never older than the last commit published.
//
// A copy that cannot be written leaves the commit as it is (it is durable); the next commit
// publishes again.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hive_connection.h"
#include "hive_file.h"
#include "sqlite_status.h"
#include "system_calls.h"

namespace quorvel::service {
namespace {

constexpr const char* kPublishLockSuffix = ".publish-lock";
constexpr mode_t kOwnerOnly = 0600;

class PublishLock {
  public:
    explicit PublishLock(const std::string& path) {
        fd_ = system_calls().open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                                  kOwnerOnly);
        if (fd_ < 0) return;
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // Open-file-description locks: threads of one process exclude each other too.
        if (wait_for_lock(fd_, &lock) != 0) {
            system_calls().close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~PublishLock() {
        if (fd_ >= 0) system_calls().close(fd_);
    }
    PublishLock(const PublishLock&) = delete;
    PublishLock& operator=(const PublishLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// A writer killed while writing a copy leaves it under its temporary name, which carries the
// writer's process id: such copies of ours whose writer is gone are removed.
void remove_abandoned_copies(const std::string& directory, const std::string& prefix) {
    DIR* dir = system_calls().opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = system_calls().readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(name + prefix.size(), &end, 10);
        if (end == name + prefix.size() || *end != '-' || pid <= 0 || pid == getpid()) continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        const std::string path = directory + "/" + name;
        struct stat info {};
        if (system_calls().lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == geteuid()) {
            system_calls().unlink(path.c_str());
        }
    }
    system_calls().closedir(dir);
}

// Whether the published copy was written before the live hive's files last changed: a publish
// that failed (a full disk) after its commit was acknowledged leaves such a copy, which the
// hive's next writer brings up to date rather than leave its readers behind for good.
bool copy_is_older(const std::string& hive_file, const std::string& published) {
    struct stat copy {};
    if (system_calls().lstat(published.c_str(), &copy) != 0) return true;
    for (const char* suffix : {"", "-wal"}) {
        struct stat live {};
        const std::string path = hive_file + suffix;
        if (system_calls().lstat(path.c_str(), &live) != 0) continue;
        if (live.st_mtim.tv_sec > copy.st_mtim.tv_sec ||
            (live.st_mtim.tv_sec == copy.st_mtim.tv_sec &&
             live.st_mtim.tv_nsec > copy.st_mtim.tv_nsec)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void HiveConnection::keep_to_owner() {
    // A machine hive made before copies were published is readable by all: its owner takes
    // its files back (only the owner may), and publishes the copy that all read instead. The
    // copy comes first: a reader refused the hive a moment later must find it there.
    static const char* const kSuffixes[] = {"-wal", "-shm", ""};  // never wider than the hive
    bool readable_by_others = false;
    for (const char* suffix : kSuffixes) {
        const std::string path = location_.file + suffix;
        struct stat info {};
        if (system_calls().lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if ((info.st_mode & 077) != 0) readable_by_others = true;
    }
    if (readable_by_others || !published_copy_exists() ||
        copy_is_older(location_.file, location_.file + kPublishedSuffix)) {
        // A copy that could not be published now is brought up to date by the next writer.
        static_cast<void>(publish());
    }
    if (!readable_by_others) return;
    // The WAL files first, so that none is ever wider than the hive (see check_hive_files).
    for (const char* suffix : kSuffixes) {
        const std::string path = location_.file + suffix;
        struct stat info {};
        if (system_calls().lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if ((info.st_mode & 077) != 0) system_calls().chmod(path.c_str(), info.st_mode & 0700);
    }
}

void HiveConnection::after_commit() {
    if (!wrote_) {
        // From its first commit on, the connection checkpoints when it closes last, as SQLite
        // does by default, so that a writer leaves its WAL small behind it.
        wrote_ = true;
        static_cast<void>(
            sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr));
    }
    // Within a batch nothing is committed until it ends. A publish that fails leaves the
    // acknowledged commit as it is, and the copy to the hive's next writer.
    if (hive_ == HiveKind::kMachine && writable_ && !immutable_ && !in_batch_) {
        static_cast<void>(publish());
    }
}

LONG HiveConnection::publish() {
    const std::string published = location_.file + kPublishedSuffix;
    PublishLock lock(location_.file + kPublishLockSuffix);
    if (!lock.held()) return status_from_errno(errno);
    const std::string prefix = published + ".new-";
    remove_abandoned_copies(location_.directory, prefix.substr(prefix.find_last_of('/') + 1));
    std::string temporary = prefix + std::to_string(getpid()) + "-XXXXXX";
    const int fd = system_calls().mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return status_from_errno(errno);
    system_calls().close(fd);
    LONG status = write_snapshot(temporary, kPublishedMode);
    if (status == ERROR_SUCCESS &&
        system_calls().rename(temporary.c_str(), published.c_str()) != 0) {
        status = status_from_errno(errno);
    }
    if (status != ERROR_SUCCESS) {
        system_calls().unlink(temporary.c_str());
        system_calls().unlink((temporary + "-journal").c_str());
        return status;
    }
    return sync_directory(location_.directory);
}

}  // namespace quorvel::service
