#include "fault_points.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "system_calls.h"

namespace quorvel::service::testing {
namespace {

// Writes not yet synced, by file name, with what they replaced.
struct Undo {
    std::string path;
    sqlite3_int64 offset;
    std::string old_bytes;
    sqlite3_int64 old_size;
};

struct State {
    std::mutex mutex;
    FaultPlan plan;
    bool lifted = false;
    int points = 0;
    bool recording = false;
    std::vector<std::string> calls;
    std::vector<Undo> unsynced;
};

State& state() {
    static State* s = new State();
    return *s;
}

std::string fd_path(int fd) {
    char buffer[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : "?";
}

// Undoes every write not synced, newest first, with plain calls (the table is not to count
// these), then dies as a killed process does.
[[noreturn]] void die(State& s) {
    if (s.plan.power_loss) {
        for (auto undo = s.unsynced.rbegin(); undo != s.unsynced.rend(); ++undo) {
            const int fd = ::open(undo->path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) continue;
            if (!undo->old_bytes.empty()) {
                (void)!::pwrite(fd, undo->old_bytes.data(), undo->old_bytes.size(), undo->offset);
            }
            (void)!::ftruncate(fd, undo->old_size);
            ::close(fd);
        }
    }
    kill(getpid(), SIGKILL);
    _exit(127);
}

enum class Verdict { kPass, kFail };

// One point: counts it, records it, and tells whether it fails; dies at the kill point.
Verdict pass_point(const std::string& what) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ++s.points;
    if (s.recording) s.calls.push_back(what);
    if (s.plan.kill_at != 0 && s.points == s.plan.kill_at) die(s);
    if (s.plan.fail_from != 0 && s.points >= s.plan.fail_from && !s.lifted) return Verdict::kFail;
    return Verdict::kPass;
}

void note_unsynced(const SqliteFile& file, sqlite3_int64 offset, sqlite3_int64 length) {
    State& s = state();
    if (!s.plan.power_loss || file.path == nullptr) return;
    sqlite3_int64 size = 0;
    if (file.real->pMethods->xFileSize(file.real, &size) != SQLITE_OK) return;
    Undo undo{file.path, offset, {}, size};
    const sqlite3_int64 end = offset + length < size ? offset + length : size;
    if (end > offset) {
        undo.old_bytes.resize(static_cast<std::size_t>(end - offset));
        file.real->pMethods->xRead(file.real, undo.old_bytes.data(),
                                   static_cast<int>(undo.old_bytes.size()), offset);
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.unsynced.push_back(std::move(undo));
}

void note_synced(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::vector<Undo> kept;
    for (auto& undo : s.unsynced) {
        if (undo.path != path) kept.push_back(std::move(undo));
    }
    s.unsynced.swap(kept);
}

const char* name_of(const SqliteFile& file) {
    return file.path != nullptr ? file.path : "(temporary)";
}

int sqlite_error_for_write(int error) {
    return error == ENOSPC || error == EDQUOT ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

int counted_sqlite_write(const SqliteFile& file, const void* data, int size, sqlite3_int64 offset) {
    if (pass_point(std::string("sqlite_write ") + name_of(file)) == Verdict::kFail) {
        return sqlite_error_for_write(state().plan.error);
    }
    note_unsynced(file, offset, size);
    return file.real->pMethods->xWrite(file.real, data, size, offset);
}

int counted_sqlite_truncate(const SqliteFile& file, sqlite3_int64 size) {
    if (pass_point(std::string("sqlite_truncate ") + name_of(file)) == Verdict::kFail) {
        return SQLITE_IOERR_TRUNCATE;
    }
    sqlite3_int64 old_size = 0;
    if (file.real->pMethods->xFileSize(file.real, &old_size) == SQLITE_OK && old_size > size) {
        note_unsynced(file, size, old_size - size);
    }
    return file.real->pMethods->xTruncate(file.real, size);
}

int counted_sqlite_sync(const SqliteFile& file, int flags) {
    if (pass_point(std::string("sqlite_sync ") + name_of(file)) == Verdict::kFail) {
        return SQLITE_IOERR_FSYNC;
    }
    const int result = file.real->pMethods->xSync(file.real, flags);
    if (result == SQLITE_OK && file.path != nullptr) note_synced(file.path);
    return result;
}

int failing(int error) {
    errno = error;
    return -1;
}

ssize_t counted_write(int fd, const void* data, size_t size) {
    if (pass_point("write " + fd_path(fd)) == Verdict::kFail) return failing(state().plan.error);
    return ::write(fd, data, size);
}
ssize_t counted_pwrite(int fd, const void* data, size_t size, off_t offset) {
    if (pass_point("pwrite " + fd_path(fd)) == Verdict::kFail) return failing(state().plan.error);
    return ::pwrite(fd, data, size, offset);
}
int counted_fsync(int fd) {
    if (pass_point("fsync " + fd_path(fd)) == Verdict::kFail) return failing(state().plan.error);
    return ::fsync(fd);
}
int counted_fdatasync(int fd) {
    if (pass_point("fdatasync " + fd_path(fd)) == Verdict::kFail) {
        return failing(state().plan.error);
    }
    return ::fdatasync(fd);
}
int counted_ftruncate(int fd, off_t size) {
    if (pass_point("ftruncate " + fd_path(fd)) == Verdict::kFail) {
        return failing(state().plan.error);
    }
    return ::ftruncate(fd, size);
}
int counted_linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    if (pass_point(std::string("linkat ") + to) == Verdict::kFail) {
        return failing(state().plan.error);
    }
    return ::linkat(from_dir, from, to_dir, to, flags);
}
int counted_link(const char* from, const char* to) {
    if (pass_point(std::string("link ") + to) == Verdict::kFail) return failing(state().plan.error);
    return ::link(from, to);
}
int counted_renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (pass_point(std::string("renameat2 ") + to) == Verdict::kFail) {
        return failing(state().plan.error);
    }
    return SystemCalls{}.renameat2(from_dir, from, to_dir, to, flags);
}
// Opening for writing fails as the disk does: creating a file needs room too.
int counted_open(const char* path, int flags, mode_t mode) {
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0) {
        if (pass_point(std::string("open ") + path) == Verdict::kFail) {
            return failing(state().plan.error);
        }
    }
    return ::open(path, flags, mode);
}
int counted_mkostemp(char* name_template, int flags) {
    if (pass_point("mkostemp") == Verdict::kFail) return failing(state().plan.error);
    return ::mkostemp(name_template, flags);
}

}  // namespace

void arm_faults(const FaultPlan& plan) {
    State& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.plan = plan;
        s.lifted = false;
        s.points = 0;
        s.unsynced.clear();
        s.calls.clear();
    }
    SystemCalls& calls = system_calls();
    calls.sqlite_write = counted_sqlite_write;
    calls.sqlite_truncate = counted_sqlite_truncate;
    calls.sqlite_sync = counted_sqlite_sync;
    calls.write = counted_write;
    calls.pwrite = counted_pwrite;
    calls.fsync = counted_fsync;
    calls.fdatasync = counted_fdatasync;
    calls.ftruncate = counted_ftruncate;
    calls.linkat = counted_linkat;
    calls.link = counted_link;
    calls.renameat2 = counted_renameat2;
    calls.open = counted_open;
    calls.mkostemp = counted_mkostemp;
}

void lift_faults() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.lifted = true;
}

void disarm_faults() {
    reset_system_calls();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.plan = FaultPlan{};
    s.recording = false;
}

int points_passed() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.points;
}

void record_calls(bool on) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.recording = on;
    s.calls.clear();
}

std::vector<std::string> recorded_calls() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

}  // namespace quorvel::service::testing
