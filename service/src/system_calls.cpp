#include "system_calls.h"

#include <sys/mman.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>

namespace quorvel::service {

int SystemCalls::default_renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                   unsigned flags) {
#ifdef SYS_renameat2
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
#else
    (void)from_dir, (void)from, (void)to_dir, (void)to, (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

namespace {

SystemCalls& table() {
    static SystemCalls calls;
    return calls;
}

// A file of a hive connection: the default VFS's file right behind our header.
struct ShimFile {
    sqlite3_file base;
    SqliteFile file;
};

sqlite3_vfs* real_vfs = nullptr;

const SqliteFile& of(sqlite3_file* file) {
    return reinterpret_cast<ShimFile*>(file)->file;
}
sqlite3_file* real_of(sqlite3_file* file) {
    return of(file).real;
}

int shim_close(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xClose(real);
}
int shim_read(sqlite3_file* file, void* buffer, int size, sqlite3_int64 offset) {
    return table().sqlite_read(of(file), buffer, size, offset);
}
int shim_write(sqlite3_file* file, const void* data, int size, sqlite3_int64 offset) {
    return table().sqlite_write(of(file), data, size, offset);
}
int shim_truncate(sqlite3_file* file, sqlite3_int64 size) {
    return table().sqlite_truncate(of(file), size);
}
int shim_sync(sqlite3_file* file, int flags) {
    return table().sqlite_sync(of(file), flags);
}
int shim_file_size(sqlite3_file* file, sqlite3_int64* size) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFileSize(real, size);
}
int shim_lock(sqlite3_file* file, int level) {
    return table().sqlite_lock(of(file), level);
}
int shim_unlock(sqlite3_file* file, int level) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xUnlock(real, level);
}
int shim_check_reserved_lock(sqlite3_file* file, int* reserved) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xCheckReservedLock(real, reserved);
}
int shim_file_control(sqlite3_file* file, int op, void* argument) {
    return table().sqlite_file_control(of(file), op, argument);
}
int shim_sector_size(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xSectorSize(real);
}
int shim_device_characteristics(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xDeviceCharacteristics(real);
}
// SQLite allocates the WAL index it maps by writing one byte a page of it. Where the file
// system's blocks are smaller than a page, or it allocates lazily, the rest of a page may
// find no room on a full disk when SQLite first writes it through the mapping, and the whole
// process dies of SIGBUS. Faulting the region in writable first turns that into an I/O error
// that SQLite reports and the caller sees as a failed call.
int commit_index_pages(const SqliteFile& file, void volatile* mapped, int size) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(mapped) & ~(page - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(mapped) + static_cast<std::uintptr_t>(size);
    if (madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0) {
        return SQLITE_OK;
    }
    // EFAULT is what would have been SIGBUS, unless the index is mapped only for reading
    // (a hive the caller may only read); any other error is a kernel without the advice.
    if (errno != EFAULT || file.path == nullptr) return SQLITE_OK;
    const std::string index = std::string(file.path) + "-shm";
    if (faccessat(AT_FDCWD, index.c_str(), W_OK, AT_EACCESS) != 0) return SQLITE_OK;
    return SQLITE_IOERR_SHMSIZE;
#else
    (void)file, (void)mapped, (void)size;
    return SQLITE_OK;
#endif
}

int shim_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** mapped) {
    const int result = table().sqlite_shm_map(of(file), region, size, extend, mapped);
    if (result != SQLITE_OK || *mapped == nullptr) return result;
    const int committed = commit_index_pages(of(file), *mapped, size);
    // SQLite keeps whatever pointer it is handed, even with an error: it gets none.
    if (committed != SQLITE_OK) *mapped = nullptr;
    return committed;
}
int shim_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
    return table().sqlite_shm_lock(of(file), offset, count, flags);
}
void shim_shm_barrier(sqlite3_file* file) {
    sqlite3_file* real = real_of(file);
    real->pMethods->xShmBarrier(real);
}
int shim_shm_unmap(sqlite3_file* file, int delete_flag) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xShmUnmap(real, delete_flag);
}
int shim_fetch(sqlite3_file* file, sqlite3_int64 offset, int size, void** pages) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xFetch(real, offset, size, pages);
}
int shim_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pages) {
    sqlite3_file* real = real_of(file);
    return real->pMethods->xUnfetch(real, offset, pages);
}

// Up to the version of the default VFS's own methods: one table for each version it may hand
// out, so that SQLite asks nothing of a file that its real methods lack.
sqlite3_io_methods shim_methods(int version) {
    sqlite3_io_methods methods{};
    methods.iVersion = version;
    methods.xClose = shim_close;
    methods.xRead = shim_read;
    methods.xWrite = shim_write;
    methods.xTruncate = shim_truncate;
    methods.xSync = shim_sync;
    methods.xFileSize = shim_file_size;
    methods.xLock = shim_lock;
    methods.xUnlock = shim_unlock;
    methods.xCheckReservedLock = shim_check_reserved_lock;
    methods.xFileControl = shim_file_control;
    methods.xSectorSize = shim_sector_size;
    methods.xDeviceCharacteristics = shim_device_characteristics;
    if (version >= 2) {
        methods.xShmMap = shim_shm_map;
        methods.xShmLock = shim_shm_lock;
        methods.xShmBarrier = shim_shm_barrier;
        methods.xShmUnmap = shim_shm_unmap;
    }
    if (version >= 3) {
        methods.xFetch = shim_fetch;
        methods.xUnfetch = shim_unfetch;
    }
    return methods;
}

const sqlite3_io_methods* methods_like(const sqlite3_io_methods* real) {
    static const sqlite3_io_methods version1 = shim_methods(1);
    static const sqlite3_io_methods version2 = shim_methods(2);
    static const sqlite3_io_methods version3 = shim_methods(3);
    if (real->iVersion >= 3) return &version3;
    return real->iVersion == 2 ? &version2 : &version1;
}

int shim_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
              int* out_flags) {
    (void)vfs;
    auto* shim = reinterpret_cast<ShimFile*>(file);
    auto* real = reinterpret_cast<sqlite3_file*>(shim + 1);
    real->pMethods = nullptr;
    shim->base.pMethods = nullptr;
    // SQLite keeps the name unchanged until the file is closed.
    shim->file = SqliteFile{real, name, flags};
    const int result = real_vfs->xOpen(real_vfs, name, real, flags, out_flags);
    // SQLite closes a file whose methods are set even when opening failed.
    if (real->pMethods != nullptr) shim->base.pMethods = methods_like(real->pMethods);
    return result;
}

int shim_delete(sqlite3_vfs*, const char* name, int sync_directory) {
    return real_vfs->xDelete(real_vfs, name, sync_directory);
}
int shim_access(sqlite3_vfs*, const char* name, int flags, int* result) {
    return real_vfs->xAccess(real_vfs, name, flags, result);
}
int shim_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return real_vfs->xFullPathname(real_vfs, name, size, out);
}
void* shim_dl_open(sqlite3_vfs*, const char* name) {
    return real_vfs->xDlOpen(real_vfs, name);
}
void shim_dl_error(sqlite3_vfs*, int size, char* message) {
    real_vfs->xDlError(real_vfs, size, message);
}
void (*shim_dl_sym(sqlite3_vfs*, void* library, const char* symbol))(void) {
    return real_vfs->xDlSym(real_vfs, library, symbol);
}
void shim_dl_close(sqlite3_vfs*, void* library) {
    real_vfs->xDlClose(real_vfs, library);
}
int shim_randomness(sqlite3_vfs*, int size, char* out) {
    return real_vfs->xRandomness(real_vfs, size, out);
}
int shim_sleep(sqlite3_vfs*, int microseconds) {
    return real_vfs->xSleep(real_vfs, microseconds);
}
int shim_current_time(sqlite3_vfs*, double* now) {
    return real_vfs->xCurrentTime(real_vfs, now);
}
int shim_get_last_error(sqlite3_vfs*, int size, char* message) {
    return real_vfs->xGetLastError(real_vfs, size, message);
}
int shim_current_time_int64(sqlite3_vfs*, sqlite3_int64* now) {
    return real_vfs->xCurrentTimeInt64(real_vfs, now);
}

constexpr char kHiveVfsName[] = "quorvel-hive";

}  // namespace

SystemCalls& system_calls() {
    return table();
}

int wait_for_lock(int fd, struct flock* lock) {
    long pause_ns = 10000;
    for (;;) {
        if (system_calls().fcntl_lock(fd, F_OFD_SETLK, lock) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EACCES) return -1;
        struct timespec pause {
            0, pause_ns
        };
        nanosleep(&pause, nullptr);
        pause_ns = pause_ns < 1000000 ? pause_ns * 2 : 1000000;
    }
}

void reset_system_calls() {
    table() = SystemCalls{};
}

const char* hive_vfs_name() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        real_vfs = sqlite3_vfs_find(nullptr);
        if (real_vfs == nullptr) return;
        static sqlite3_vfs vfs{};
        // Version 2 at most: the system-call methods of version 3 belong to the default VFS.
        vfs.iVersion = real_vfs->iVersion < 2 ? real_vfs->iVersion : 2;
        vfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + real_vfs->szOsFile;
        vfs.mxPathname = real_vfs->mxPathname;
        vfs.zName = kHiveVfsName;
        vfs.xOpen = shim_open;
        vfs.xDelete = shim_delete;
        vfs.xAccess = shim_access;
        vfs.xFullPathname = shim_full_pathname;
        vfs.xDlOpen = shim_dl_open;
        vfs.xDlError = shim_dl_error;
        vfs.xDlSym = shim_dl_sym;
        vfs.xDlClose = shim_dl_close;
        vfs.xRandomness = shim_randomness;
        vfs.xSleep = shim_sleep;
        vfs.xCurrentTime = shim_current_time;
        vfs.xGetLastError = shim_get_last_error;
        vfs.xCurrentTimeInt64 = shim_current_time_int64;
        sqlite3_vfs_register(&vfs, 0);
    });
    return real_vfs != nullptr ? kHiveVfsName : nullptr;
}

}  // namespace quorvel::service
