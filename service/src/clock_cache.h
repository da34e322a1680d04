// A bounded cache that keeps what is read again: entries found by a 64-bit hash in an
// open-addressed index, and, when it is full, the CLOCK rule (an entry read since the hand last
// passed it gets another round), so the hot entries of a skewed workload stay while the rest
// come and go.
//
// Entries live in one array that grows to the capacity and is then reused in place: an entry
// taken over keeps its strings' storage, so a warm cache allocates nothing for an entry of a
// size it has held before. The byte bound counts that storage, held or in use; storage is let
// go only when the bound needs it. clear() is one counter: entries of an earlier round read as
// empty and are the first to be taken over.
//
// An entry is named by a number and a text (a key's row and a folded name, or a folded path);
// the hash only finds the place, and a hit compares both, so a collision is a miss, never a
// wrong answer.
//
// Payload: default-constructible, with bytes() (the heap storage it holds) and drop() (lets
// that storage go).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::service {

inline std::uint64_t cache_hash(std::int64_t number, std::string_view text) {
    const std::uint64_t h = std::hash<std::string_view>{}(text);
    // The number mixed in with an odd multiplier: the same name below many keys spreads out.
    return h ^ (static_cast<std::uint64_t>(number) * 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
}

template <typename Payload>
class ClockCache {
  public:
    // At most capacity entries, and at most max_bytes held in all, counting entry_overhead
    // for each entry beside the storage of its text and payload.
    ClockCache(std::size_t capacity, std::size_t max_bytes, std::size_t entry_overhead)
        : capacity_(capacity), max_bytes_(max_bytes), entry_overhead_(entry_overhead) {}

    // The entry named (number, text), marked as read; null when there is none.
    const Payload* find(std::int64_t number, std::string_view text) {
        if (live_ == 0) return nullptr;
        const std::uint32_t at = slot_of(cache_hash(number, text), number, text);
        if (at == kNone || !live(entries_[at])) return nullptr;
        entries_[at].referenced = true;
        return &entries_[at].payload;
    }

    // Stores an entry named (number, text), its payload filled by fill(Payload&), in place of
    // any entry of that name. false when it does not fit even alone.
    template <typename Fill>
    bool insert(std::int64_t number, std::string_view text, const Fill& fill) {
        if (capacity_ == 0) return false;
        const std::uint64_t hash = cache_hash(number, text);
        if (!index_.empty()) {
            const std::uint32_t existing = slot_of(hash, number, text);
            if (existing != kNone) release(existing);
        }
        std::uint32_t at;
        if (!free_.empty()) {
            at = free_.back();
            free_.pop_back();
        } else if (entries_.size() < capacity_) {
            at = static_cast<std::uint32_t>(entries_.size());
            entries_.emplace_back();
            bytes_ += entry_overhead_;
            grow_index_if_needed();
        } else {
            at = evict_one(kNone);
            free_.pop_back();  // evict_one put it there
        }
        Entry& entry = entries_[at];
        const std::size_t before = held(entry);
        entry.text.assign(text.data(), text.size());
        fill(entry.payload);
        bytes_ = bytes_ - before + held(entry);
        entry.hash = hash;
        entry.number = number;
        entry.round = round_;
        entry.occupied = true;
        // A new entry must earn its second chance, or one pass over many values would push
        // out the hot ones.
        entry.referenced = false;
        ++live_;
        place(at);
        while (bytes_ > max_bytes_) {
            if (!drop_free_storage() && evict_one(at) == kNone) {
                release(at);
                drop_storage(at);
                return false;
            }
        }
        return true;
    }

    // Forgets the entry named (number, text), if there is one.
    void erase(std::int64_t number, std::string_view text) {
        if (index_.empty()) return;
        const std::uint32_t at = slot_of(cache_hash(number, text), number, text);
        if (at != kNone) release(at);
    }

    // Forgets everything at once; the storage stays for the entries that follow.
    void clear() {
        if (live_ == 0) return;
        ++round_;
        live_ = 0;
    }

    std::size_t size() const { return live_; }
    std::size_t bytes_held() const { return bytes_; }

  private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    struct Entry {
        std::uint64_t hash = 0;
        std::int64_t number = 0;
        std::string text;
        Payload payload;
        std::uint64_t round = 0;
        bool occupied = false;
        bool referenced = false;
    };

    static std::size_t held(const Entry& entry) {
        // A short string's characters are inside the object: only a longer one holds storage.
        const std::size_t text =
            entry.text.capacity() > std::string().capacity() ? entry.text.capacity() + 1 : 0;
        return text + entry.payload.bytes();
    }

    bool live(const Entry& entry) const { return entry.occupied && entry.round == round_; }

    // The entry of that name in the index, live or of an earlier round.
    std::uint32_t slot_of(std::uint64_t hash, std::int64_t number, std::string_view text) const {
        const std::size_t mask = index_.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t at = index_[i];
            if (at == kNone) return kNone;
            const Entry& entry = entries_[at];
            if (entry.hash == hash && entry.number == number && entry.text == text) return at;
        }
    }

    void place(std::uint32_t at) {
        const std::size_t mask = index_.size() - 1;
        std::size_t i = entries_[at].hash & mask;
        while (index_[i] != kNone) i = (i + 1) & mask;
        index_[i] = at;
    }

    // Takes the entry out of the index (moving back entries probed past it, so that no search
    // stops short) and puts it on the free list, its storage kept.
    void release(std::uint32_t at) {
        Entry& entry = entries_[at];
        const std::size_t mask = index_.size() - 1;
        std::size_t hole = entry.hash & mask;
        while (index_[hole] != at) hole = (hole + 1) & mask;
        for (std::size_t next = (hole + 1) & mask; index_[next] != kNone;
             next = (next + 1) & mask) {
            const std::size_t home = entries_[index_[next]].hash & mask;
            // The entry at next stays when its home lies after the hole, cyclically, up to
            // next: moved into the hole it would come before its home.
            const bool stays =
                hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
            if (stays) continue;
            index_[hole] = index_[next];
            hole = next;
        }
        index_[hole] = kNone;
        if (live(entry)) --live_;
        entry.occupied = false;
        free_.push_back(at);
    }

    void drop_storage(std::uint32_t at) {
        Entry& entry = entries_[at];
        bytes_ -= held(entry);
        std::string().swap(entry.text);
        entry.payload.drop();
    }

    // Lets go of the storage one free entry holds; false when none holds any.
    bool drop_free_storage() {
        for (const std::uint32_t at : free_) {
            if (held(entries_[at]) > 0) {
                drop_storage(at);
                return true;
            }
        }
        return false;
    }

    // The CLOCK hand: passes over entries read since it last came by (clearing their mark) and
    // frees the first that was not, or one of an earlier round. Never the entry keep; kNone
    // when nothing else is left to free.
    std::uint32_t evict_one(std::uint32_t keep) {
        // Two turns clear every mark: a third finds nothing only when nothing else is there.
        for (std::size_t steps = 0; steps < 3 * entries_.size(); ++steps) {
            if (hand_ >= entries_.size()) hand_ = 0;
            const auto at = static_cast<std::uint32_t>(hand_++);
            Entry& entry = entries_[at];
            if (!entry.occupied || at == keep) continue;
            if (live(entry) && entry.referenced) {
                entry.referenced = false;
                continue;
            }
            release(at);
            if (keep != kNone) drop_storage(at);
            return at;
        }
        return kNone;
    }

    // The index stays at most half full, so probes stay short.
    void grow_index_if_needed() {
        if (entries_.size() * 2 <= index_.size()) return;
        std::size_t size = index_.empty() ? 64 : index_.size() * 2;
        while (size < entries_.size() * 2) size *= 2;
        index_.assign(size, kNone);
        for (std::uint32_t at = 0; at < entries_.size(); ++at) {
            if (entries_[at].occupied) place(at);
        }
    }

    std::size_t capacity_;
    std::size_t max_bytes_;
    std::size_t entry_overhead_;
    std::vector<Entry> entries_;
    std::vector<std::uint32_t> index_;
    std::vector<std::uint32_t> free_;
    std::size_t hand_ = 0;
    std::size_t live_ = 0;
    std::size_t bytes_ = 0;
    std::uint64_t round_ = 0;
};

}  // namespace quorvel::service
