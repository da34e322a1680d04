#include "writer_queue.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "system_calls.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace quorvel::service {
namespace {

constexpr std::uint32_t kMagic = 0x51565751;  // "QWVQ"
constexpr std::uint32_t kLayout = 2;
// More writers waiting at once than this queue only in part: the rest go by SQLite's lock.
constexpr std::size_t kSlots = 64;
constexpr off_t kStateBytes = 4096;
// Turns shorter than this on the whole are shorter than waking a sleeping writer takes: the
// queue's hand-over would cost more than the write, and writers then go straight to the holder
// mutex (whoever the kernel wakes first goes next, still without polling).
constexpr std::int64_t kShortTurnNs = 150000;
// Bytes past the state, only ever locked, never written.
constexpr off_t kAttachedByte = kStateBytes;       // read-locked by every attached writer
constexpr off_t kSettingUpByte = kStateBytes + 1;  // write-locked while a writer attaches

}  // namespace

struct WriterQueueState {
    std::uint32_t magic;
    std::uint32_t layout;
    // The build's mutex, whose layout the state holds: a build whose mutexes differ (another
    // architecture's) does not take part.
    std::uint32_t mutex_size;
    std::uint32_t slots;
    std::uint64_t next_ticket;  // drawn under dispenser
    // How long turns have lasted of late, a moving average kept by their holders; 0 before
    // the first. Races between holders only blur it.
    std::int64_t recent_turn_ns;
    pthread_mutex_t dispenser;
    pthread_mutex_t holder;
    pthread_mutex_t slot[kSlots];
};
static_assert(sizeof(WriterQueueState) <= static_cast<std::size_t>(kStateBytes));

namespace {

// An open-file-description lock on one byte: threads of one process exclude each other too,
// and only closing every descriptor of the file lets go of it, never closing another file.
// Waits for the byte's write lock (see wait_for_lock).
int wait_for_byte(int fd, off_t byte) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return wait_for_lock(fd, &lock);
}

int lock_byte(int fd, int command, short type, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    int result;
    do {
        result = system_calls().fcntl_lock(fd, command, &lock);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Read and write for exactly the classes that may write the hive.
mode_t writers_only(mode_t hive_mode) {
    mode_t mode = 0;
    if ((hive_mode & S_IWUSR) != 0) mode |= S_IRUSR | S_IWUSR;
    if ((hive_mode & S_IWGRP) != 0) mode |= S_IRGRP | S_IWGRP;
    if ((hive_mode & S_IWOTH) != 0) mode |= S_IROTH | S_IWOTH;
    return mode;
}

bool make_mutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) return false;
    // Error-checking: a thread that asks for a mutex it holds is told so instead of hanging.
    const bool made = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                      pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                      pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                      pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return made;
}

bool set_up(WriterQueueState* state) {
    std::memset(static_cast<void*>(state), 0, sizeof *state);
    if (!make_mutex(&state->dispenser) || !make_mutex(&state->holder)) return false;
    for (pthread_mutex_t& slot : state->slot) {
        if (!make_mutex(&slot)) return false;
    }
    state->mutex_size = sizeof(pthread_mutex_t);
    state->slots = kSlots;
    state->layout = kLayout;
    state->magic = kMagic;
    return true;
}

bool set_up_alike(const WriterQueueState* state) {
    return state->magic == kMagic && state->layout == kLayout &&
           state->mutex_size == sizeof(pthread_mutex_t) && state->slots == kSlots;
}

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

timespec deadline_after(std::chrono::milliseconds wait) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const auto ms = wait.count();
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// A mutex whose holder died is handed on abandoned: the hold ended with the holder, and what
// the hold kept in order needs no mending (SQLite's own lock and WAL look after the hive).
int recovered(pthread_mutex_t* mutex, int result) {
    if (result != EOWNERDEAD) return result;
    const int consistent = system_calls().mutex_consistent(mutex);
    if (consistent != 0) system_calls().mutex_unlock(mutex);
    return consistent;
}

int lock(pthread_mutex_t* mutex, const timespec& deadline) {
    const int result = system_calls().mutex_timedlock(mutex, &deadline);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer counts a timed lock as taken only when it returns 0; an abandoned
    // mutex is taken too.
    if (result == EOWNERDEAD) {
        __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
        __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock, 0);
    }
#endif
    return recovered(mutex, result);
}

int try_lock(pthread_mutex_t* mutex) {
    return recovered(mutex, system_calls().mutex_trylock(mutex));
}

}  // namespace

WriterQueue::~WriterQueue() {
    // A turn that another thread holds (a batch's connection closed from elsewhere) cannot be
    // ended here, and its mutexes sit on that thread's list of robust mutexes, which runs
    // through their memory: the file stays mapped and open until the process ends, and the
    // kernel hands the turn on once that thread is gone.
    if (!end_turn()) return;
    detach();
}

bool WriterQueue::attach() {
    tried_ = true;
    if (hive_file_.empty()) return false;
    struct stat hive {};
    if (system_calls().lstat(hive_file_.c_str(), &hive) != 0 || !S_ISREG(hive.st_mode)) {
        return false;
    }
    const mode_t allowed = writers_only(hive.st_mode);
    // A hive nobody but root may write: root writes it by SQLite's lock alone.
    if (allowed == 0) return false;
    const std::string path = hive_file_ + kWriteLockSuffix;
    fd_ = system_calls().open(
        path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, allowed);
    if (fd_ < 0) return false;
    struct stat info {};
    bool usable = system_calls().fstat(fd_, &info) == 0;
    // Made just now by root for another user's hive: it belongs to the hive's owner, as the
    // hive's other files do.
    if (usable && S_ISREG(info.st_mode) && info.st_size == 0 && geteuid() == 0 &&
        info.st_uid == 0 && hive.st_uid != 0) {
        usable = system_calls().fchown(fd_, hive.st_uid, hive.st_gid) == 0 &&
                 system_calls().fstat(fd_, &info) == 0;
    }
    // Made just now under a umask that took a class of the hive's writers out: they take part
    // too. Never wider than that, and never a file that someone may have opened while wider.
    if (usable && S_ISREG(info.st_mode) && info.st_size == 0 && info.st_uid == geteuid() &&
        (info.st_mode & 07777) != allowed && (info.st_mode & 07777 & ~allowed) == 0) {
        usable = system_calls().fchmod(fd_, allowed) == 0 && system_calls().fstat(fd_, &info) == 0;
    }
    usable = usable && S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == hive.st_uid &&
             (info.st_mode & 07777 & ~allowed) == 0;
    if (!usable || wait_for_byte(fd_, kSettingUpByte) != 0) {
        detach();
        return false;
    }
    // No other writer attached: the state may be a dead machine's; it is set up anew.
    const int alone = lock_byte(fd_, F_OFD_SETLK, F_WRLCK, kAttachedByte);
    const bool others = alone != 0 && (errno == EAGAIN || errno == EACCES);
    usable = (alone == 0 || others) && system_calls().fstat(fd_, &info) == 0;
    if (usable && alone == 0 && info.st_size < kStateBytes) {
        usable = system_calls().ftruncate(fd_, kStateBytes) == 0;
    } else if (usable && info.st_size < kStateBytes) {
        usable = false;
    }
    void* mapped = MAP_FAILED;
    if (usable) {
        mapped =
            system_calls().mmap(nullptr, kStateBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        usable = mapped != MAP_FAILED;
    }
    if (usable) {
        state_ = static_cast<WriterQueueState*>(mapped);
        usable = alone == 0 ? set_up(state_) : set_up_alike(state_);
    }
    // Attached for as long as the descriptor is open: closing it lets go of the lock.
    usable = usable && lock_byte(fd_, F_OFD_SETLK, F_RDLCK, kAttachedByte) == 0;
    lock_byte(fd_, F_OFD_SETLK, F_UNLCK, kSettingUpByte);
    if (!usable) detach();
    return usable;
}

void WriterQueue::detach() {
    if (state_ != nullptr) system_calls().munmap(state_, kStateBytes);
    state_ = nullptr;
    if (fd_ >= 0) system_calls().close(fd_);
    fd_ = -1;
}

LONG WriterQueue::wait_for_turn() {
    if (holder_held_ || own_slot_ != nullptr) return ERROR_SUCCESS;
    if (state_ == nullptr && !tried_) attach();
    if (state_ == nullptr) return ERROR_SUCCESS;
    const timespec deadline = deadline_after(kWriterWaitLimit);
    WriterQueueState& state = *state_;
    const std::int64_t recent = __atomic_load_n(&state.recent_turn_ns, __ATOMIC_RELAXED);
    int result;
    const bool queue = recent == 0 || recent >= kShortTurnNs;
    turn_thread_ = pthread_self();
    if (queue) {
        result = lock(&state.dispenser, deadline);
        if (result == ETIMEDOUT) return ERROR_REGISTRY_IO_FAILED;
        if (result != 0) return ERROR_SUCCESS;
        const std::uint64_t ticket = __atomic_fetch_add(&state.next_ticket, 1, __ATOMIC_RELAXED);
        // Held still only by a writer a whole ring ahead: this write then waits on the holder
        // alone.
        pthread_mutex_t* own = &state.slot[ticket % kSlots];
        if (try_lock(own) == 0) own_slot_ = own;
        system_calls().mutex_unlock(&state.dispenser);
        if (own_slot_ != nullptr && ticket > 0) {
            // Free once the writer before has ended its turn, or died.
            pthread_mutex_t* before = &state.slot[(ticket - 1) % kSlots];
            result = lock(before, deadline);
            if (result == 0) system_calls().mutex_unlock(before);
            if (result == ETIMEDOUT) {
                end_turn();
                return ERROR_REGISTRY_IO_FAILED;
            }
        }
    }
    result = lock(&state.holder, deadline);
    if (result == 0) {
        holder_held_ = true;
        turn_began_ns_ = monotonic_ns();
    }
    if (result == ETIMEDOUT) {
        end_turn();
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_SUCCESS;
}

std::uint64_t WriterQueue::tickets_drawn() const {
    return state_ == nullptr ? 0 : __atomic_load_n(&state_->next_ticket, __ATOMIC_ACQUIRE);
}

bool WriterQueue::end_turn() {
    if (state_ == nullptr) return true;
    // Only the thread that took the turn may let go of its mutexes.
    if ((holder_held_ || own_slot_ != nullptr) && !pthread_equal(turn_thread_, pthread_self())) {
        return false;
    }
    if (holder_held_) {
        const std::int64_t lasted = monotonic_ns() - turn_began_ns_;
        const std::int64_t recent = __atomic_load_n(&state_->recent_turn_ns, __ATOMIC_RELAXED);
        const std::int64_t next = recent == 0 ? lasted : recent + (lasted - recent) / 8;
        __atomic_store_n(&state_->recent_turn_ns, std::max<std::int64_t>(next, 1),
                         __ATOMIC_RELAXED);
    }
    // The holder first: the next writer, woken by the slot, finds it free. What cannot be let
    // go of here (another thread's) stays noted, for the destructor.
    if (holder_held_ && system_calls().mutex_unlock(&state_->holder) == 0) holder_held_ = false;
    if (own_slot_ != nullptr && system_calls().mutex_unlock(own_slot_) == 0) own_slot_ = nullptr;
    return !holder_held_ && own_slot_ == nullptr;
}

LONG WriterTurn::begin(WriterQueue& queue) {
    end();
    const LONG status = queue.wait_for_turn();
    if (status == ERROR_SUCCESS) queue_ = &queue;
    return status;
}

void WriterTurn::end() {
    if (queue_ != nullptr) queue_->end_turn();
    queue_ = nullptr;
}

}  // namespace quorvel::service
