#include "connection_lanes.h"

#include <sched.h>

namespace quorvel::service {
namespace {

constexpr int kYieldsBeforeSleep = 8;

// New threads start on different lanes, so that up to kConnectionLanes threads calling at once
// each keep one of their own.
std::atomic<std::size_t> g_threads_seen{0};

}  // namespace

ConnectionLanes::Place::Place()
    : index(g_threads_seen.fetch_add(1, std::memory_order_relaxed) % kConnectionLanes) {}

ConnectionLanes::Lane* ConnectionLanes::try_take(Place& place) {
    for (std::size_t step = 0; step < kConnectionLanes; ++step) {
        const std::size_t index = (place.index + step) % kConnectionLanes;
        Lane& lane = lanes_[index];
        // A plain load first: a lane another thread holds costs no write to its line.
        if (lane.taken.load(std::memory_order_relaxed)) continue;
        bool expected = false;
        if (!lane.taken.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
            continue;
        }
        if (!place.counted || index != place.index) {
            if (place.counted) lanes_[place.index].regulars.fetch_sub(1);
            lane.regulars.fetch_add(1);
            place.index = index;
            place.counted = true;
        }
        return &lane;
    }
    return nullptr;
}

ConnectionLanes::Lane* ConnectionLanes::take(Place& place, std::chrono::milliseconds patience) {
    if (Lane* lane = try_take(place)) return lane;
    if (patience.count() <= 0) return nullptr;
    // A call lasts microseconds: a lane most often comes free sooner than a thread put to sleep
    // could be woken, so the thread gives its turn away a few times before it sleeps.
    for (int turn = 0; turn < kYieldsBeforeSleep; ++turn) {
        sched_yield();
        if (Lane* lane = try_take(place)) return lane;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before looking again, so that a lane given back after the look wakes this thread
    // (give_back reads the count after freeing its lane).
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    Lane* lane = nullptr;
    while ((lane = try_take(place)) == nullptr) {
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            lane = try_take(place);
            break;
        }
    }
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
    return lane;
}

void ConnectionLanes::give_back(Lane* lane) {
    lane->taken.store(false, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) > 0) {
        // Taken, so that the notice cannot fall between a waiter's look and its wait.
        std::lock_guard<std::mutex> lock(mutex_);
        freed_.notify_one();
    }
}

void ConnectionLanes::leave(Place& place) {
    if (!place.counted) return;
    place.counted = false;
    Lane& lane = lanes_[place.index];
    if (lane.regulars.fetch_sub(1) != 1) return;
    // The lane's last regular is gone. Taken, its count is final: only a thread that takes a
    // lane counts itself in.
    bool expected = false;
    if (!lane.taken.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return;
    if (lane.regulars.load() == 0) lane.connections.close_all();
    give_back(&lane);
}

void ConnectionLanes::close_stale(std::uint64_t epoch) {
    for (Lane& lane : lanes_) {
        bool expected = false;
        while (!lane.taken.compare_exchange_weak(expected, true, std::memory_order_seq_cst)) {
            expected = false;
            sched_yield();
        }
        if (lane.epoch != epoch) {
            lane.connections.close_all();
            lane.epoch = epoch;
        }
        give_back(&lane);
    }
}

void ConnectionLanes::close_all() {
    for (Lane& lane : lanes_) lane.connections.close_all();
}

}  // namespace quorvel::service
