// Every file, folder and lock call the service makes, through one table, and SQLite's own I/O
// through a thin VFS that passes the same table.
//
// Why a table: the service's promises (nothing acknowledged is lost, nothing half made is
// seen) are about what happens when a call fails or the process dies between two calls. Tests
// replace entries to fail a call with a chosen errno, or to stop the process at the Nth write
// or sync, and see what is left. Calling through a pointer costs nothing next to the call.
//
// Adding a call: one member below, defaulting to the real function (a lambda where the real
// one is variadic or a macro), and calling it as system_calls().name(...) where the service
// made the call directly.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quorvel::service {

// What a replaced SQLite I/O entry is handed: the file as the default VFS opened it, and its
// name (null for SQLite's nameless temporary files).
struct SqliteFile {
    sqlite3_file* real;
    const char* path;
    int open_flags;  // SQLITE_OPEN_MAIN_DB, SQLITE_OPEN_WAL, ... as SQLite asked for it
};

struct SystemCalls {
    // Files and folders. open takes its mode always: the real call is variadic.
    int (*open)(const char* path, int flags, mode_t mode) =
        [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    int (*close)(int fd) = ::close;
    ssize_t (*read)(int fd, void* buffer, size_t size) = ::read;
    ssize_t (*pread)(int fd, void* buffer, size_t size, off_t offset) = ::pread;
    ssize_t (*write)(int fd, const void* buffer, size_t size) = ::write;
    ssize_t (*pwrite)(int fd, const void* buffer, size_t size, off_t offset) = ::pwrite;
    int (*fsync)(int fd) = ::fsync;
    int (*fdatasync)(int fd) = ::fdatasync;
    int (*ftruncate)(int fd, off_t size) = ::ftruncate;
    int (*rename)(const char* from, const char* to) = ::rename;
    // renameat2 with its flags (RENAME_NOREPLACE), by system call where libc lacks it.
    int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to,
                     unsigned flags) = default_renameat2;
    int (*unlink)(const char* path) = ::unlink;
    int (*link)(const char* from, const char* to) = ::link;
    int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags) = ::linkat;
    int (*lstat)(const char* path, struct stat* info) = ::lstat;
    ssize_t (*readlink)(const char* path, char* buffer, size_t size) = ::readlink;
    int (*stat)(const char* path, struct stat* info) = ::stat;
    int (*fstat)(int fd, struct stat* info) = ::fstat;
    int (*statvfs)(const char* path, struct statvfs* info) = ::statvfs;
    int (*chmod)(const char* path, mode_t mode) = ::chmod;
    int (*fchmod)(int fd, mode_t mode) = ::fchmod;
    int (*fchown)(int fd, uid_t owner, gid_t group) = ::fchown;
    int (*mkdir)(const char* path, mode_t mode) = ::mkdir;
    int (*mkostemp)(char* name_template, int flags) = ::mkostemp;
    DIR* (*opendir)(const char* path) = ::opendir;
    struct dirent* (*readdir)(DIR* dir) = ::readdir;
    int (*closedir)(DIR* dir) = ::closedir;
    void* (*mmap)(void* address, size_t size, int protection, int flags, int fd,
                  off_t offset) = ::mmap;
    int (*munmap)(void* address, size_t size) = ::munmap;
    // fcntl with an int argument (F_GETFL, F_SETFD, ...) and with a lock.
    int (*fcntl_int)(int fd, int command, int argument) = [](int fd, int command, int argument) {
        return ::fcntl(fd, command, argument);
    };
    int (*fcntl_lock)(int fd, int command, struct flock* lock) =
        [](int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); };
    // The writer queue's process-shared mutexes (writer_queue.h). Each returns an error number,
    // as pthread's calls do; the deadline is on CLOCK_REALTIME.
    int (*mutex_timedlock)(pthread_mutex_t* mutex,
                           const struct timespec* deadline) = ::pthread_mutex_timedlock;
    int (*mutex_trylock)(pthread_mutex_t* mutex) = ::pthread_mutex_trylock;
    int (*mutex_unlock)(pthread_mutex_t* mutex) = ::pthread_mutex_unlock;
    int (*mutex_consistent)(pthread_mutex_t* mutex) = ::pthread_mutex_consistent;

    // SQLite's I/O on the files of hive connections, as the quorvel VFS forwards it to the
    // default VFS. Each returns an SQLite result code.
    int (*sqlite_read)(const SqliteFile& file, void* buffer, int size, sqlite3_int64 offset) =
        [](const SqliteFile& file, void* buffer, int size, sqlite3_int64 offset) {
            return file.real->pMethods->xRead(file.real, buffer, size, offset);
        };
    int (*sqlite_write)(const SqliteFile& file, const void* data, int size, sqlite3_int64 offset) =
        [](const SqliteFile& file, const void* data, int size, sqlite3_int64 offset) {
            return file.real->pMethods->xWrite(file.real, data, size, offset);
        };
    int (*sqlite_truncate)(const SqliteFile& file, sqlite3_int64 size) = [](const SqliteFile& file,
                                                                            sqlite3_int64 size) {
        return file.real->pMethods->xTruncate(file.real, size);
    };
    int (*sqlite_sync)(const SqliteFile& file, int flags) = [](const SqliteFile& file, int flags) {
        return file.real->pMethods->xSync(file.real, flags);
    };
    int (*sqlite_lock)(const SqliteFile& file, int level) = [](const SqliteFile& file, int level) {
        return file.real->pMethods->xLock(file.real, level);
    };
    int (*sqlite_file_control)(const SqliteFile& file, int op, void* argument) =
        [](const SqliteFile& file, int op, void* argument) {
            return file.real->pMethods->xFileControl(file.real, op, argument);
        };
    int (*sqlite_shm_map)(const SqliteFile& file, int region, int size, int extend,
                          void volatile** mapped) = [](const SqliteFile& file, int region, int size,
                                                       int extend, void volatile** mapped) {
        return file.real->pMethods->xShmMap(file.real, region, size, extend, mapped);
    };
    int (*sqlite_shm_lock)(const SqliteFile& file, int offset, int count, int flags) =
        [](const SqliteFile& file, int offset, int count, int flags) {
            return file.real->pMethods->xShmLock(file.real, offset, count, flags);
        };

  private:
    static int default_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                 unsigned flags);
};

// The table in force. Tests assign entries (or the whole table) and put the defaults back with
// reset_system_calls() when they are done; the service only reads it.
SystemCalls& system_calls();
void reset_system_calls();

// Takes an open-file-description lock (F_OFD_SETLK's lock), waiting as long as F_OFD_SETLKW
// would, through system_calls().fcntl_lock. It asks again and again, the pause between growing
// to a millisecond, rather than sleeping in the kernel: valgrind keeps its one lock over an
// F_OFD_SETLKW, so a thread waiting there would stop every other thread of the process, the
// lock's holder among them, for good. The locks waited for this way are held briefly, or
// behind the writers' queue.
int wait_for_lock(int fd, struct flock* lock);

// The name of the VFS that hive connections open their files through: the default VFS, with
// its file I/O passed through system_calls(). Registered on first use.
const char* hive_vfs_name();

}  // namespace quorvel::service
