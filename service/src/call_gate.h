// A readers-writer lock around calls into the service: calls share it, fork takes it whole.
// A waiting writer goes ahead of new readers, so fork is not starved by threads that call in
// without pause. Calls never nest, so readers never re-enter while a writer waits.
#pragma once

#include <pthread.h>
#include <time.h>

namespace quorvel::service {

class CallGate {
  public:
    CallGate() {
        pthread_rwlockattr_t attributes;
        pthread_rwlockattr_init(&attributes);
        pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&lock_, &attributes);
        pthread_rwlockattr_destroy(&attributes);
    }
    ~CallGate() { pthread_rwlock_destroy(&lock_); }
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    void lock_shared() { pthread_rwlock_rdlock(&lock_); }
    void unlock_shared() { pthread_rwlock_unlock(&lock_); }
    void lock() { pthread_rwlock_wrlock(&lock_); }
    void unlock() { pthread_rwlock_unlock(&lock_); }
    // Takes the gate whole unless that takes longer than wait_ns. While it waits, new calls
    // wait behind it (the writer goes ahead), so the wait must stay short.
    bool try_lock_for(long wait_ns) {
        struct timespec until = {};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += wait_ns;
        until.tv_sec += until.tv_nsec / 1'000'000'000;
        until.tv_nsec %= 1'000'000'000;
        return pthread_rwlock_timedwrlock(&lock_, &until) == 0;
    }

  private:
    pthread_rwlock_t lock_;
};

}  // namespace quorvel::service
