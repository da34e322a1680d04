// The process's connections to its hives, shared by its threads: kConnectionLanes lanes, each
// with at most one connection to each hive. A call checks a lane out for its length and hands
// it back at its end, so a connection is used by one thread at a time and the process holds no
// more connections than lanes, however many threads it runs.
//
// A thread goes back to the lane it had last, when that lane is free: its connections hold what
// that thread read last (SQLite's pages, recent values, found keys), and a thread that finds its
// lane taken takes any other. Only when every lane is taken does a call wait. A lane counts the
// live threads that had it last; when the last of them ends, its connections are closed, so
// a process whose threads have ended keeps no more connections than its living threads use.
//
// What a connection caches is trusted only under the hive's commit stamp and removal count, never
// because the same thread used it last, so handing it from thread to thread changes nothing of
// what it may answer from its caches.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "connection_budget.h"
#include "hive_connection.h"
#include "hive_key.h"

namespace quorvel::service {

// At most one connection to each hive.
struct HiveConnections {
    std::unique_ptr<HiveConnection> machine;
    std::unique_ptr<HiveConnection> user;
    std::unique_ptr<HiveConnection> default_user;

    std::unique_ptr<HiveConnection>& of(HiveKind hive) {
        return hive == HiveKind::kUser          ? user
               : hive == HiveKind::kDefaultUser ? default_user
                                                : machine;
    }
    void close_all() {
        machine.reset();
        user.reset();
        default_user.reset();
    }
};

class ConnectionLanes {
  public:
    struct alignas(64) Lane {
        std::atomic<bool> taken{false};
        // Live threads that had this lane last.
        std::atomic<int> regulars{0};
        // Both belong to whoever has taken the lane. The connections are of the epoch (see
        // session.h) they were opened in.
        std::uint64_t epoch = 0;
        HiveConnections connections;
    };

    // A thread's lane: the one it had last, and whether it is counted among its regulars.
    struct Place {
        Place();
        std::size_t index;
        bool counted = false;
    };

    // A lane for the thread at place, waiting at most patience for one; nullptr when none came
    // free by then.
    Lane* take(Place& place, std::chrono::milliseconds patience);
    void give_back(Lane* lane);
    // The thread at place ends: a lane it leaves without regulars closes its connections (if
    // no call has it meanwhile). Only under the call gate, so that no fork or reset comes
    // between.
    void leave(Place& place);

    // Closes every lane's connections. Only with no lane taken (under the call gate, held
    // whole).
    void close_all();
    // Closes the connections of every lane of an earlier epoch than epoch, and marks each lane
    // as of epoch. Only while no call holds a lane (a thread that ends may, briefly).
    void close_stale(std::uint64_t epoch);
    // Only with no lane taken, as close_all.
    template <typename Visit>
    void for_each(Visit&& visit) {
        for (Lane& lane : lanes_) visit(lane.connections);
    }

  private:
    Lane* try_take(Place& place);

    Lane lanes_[kConnectionLanes];
    std::mutex mutex_;
    std::condition_variable freed_;
    std::atomic<int> waiting_{0};
};

}  // namespace quorvel::service
