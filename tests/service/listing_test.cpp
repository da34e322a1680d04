// Listing index by index through one handle: each step goes on from where the last one stood,
// and must give what counting from the first entry gives, whatever happened in between (the
// same index again, an index out of order, a change by another process, another handle on the
// same key), and do a bounded amount of work however far into the listing it is.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

// Each index is asked for twice: through key_, a handle kept open for the whole test, and through
// fresh_entry_at, which opens and closes a handle for that one call. The two texts must agree,
// errors included, so the fresh handle serves as the reference for whatever state the key is in.
// The fixture fills the key named here before it opens key_; tests then change that key from this
// process, from a child or inside a batch between two steps. The last two tests fill a second key,
// Software\QMany, with SQL to get listings long enough for threads and step counts.
constexpr const char* kListed = "Software\\QListed";

enum class Kind { kSubkeys, kValues };

// The name at index through `key`, or "<status N>".
std::string entry_at(Kind kind, HKEY key, DWORD index) {
    char name[300];
    // Going in, this is the buffer's size with room for the terminator; coming out, it is the
    // name's length without it, which is why the string is built from length.
    DWORD length = sizeof name;
    const LONG status =
        kind == Kind::kSubkeys
            ? RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr)
            : RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    // A failure becomes text so that it can be compared like a name. The thread test also takes a
    // leading '<' as the end of a listing, so no entry there may start with that character.
    if (status != ERROR_SUCCESS) return "<status " + std::to_string(status) + ">";
    return std::string(name, length);
}

// The same through a handle opened for this one call, which has no position to go on from.
std::string fresh_entry_at(Kind kind, DWORD index) {
    HKEY key = 0;
    const LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, kListed, 0, KEY_READ, &key);
    // Worded differently from entry_at's failure, so a failed open here cannot pass for the same
    // error number met by the handle under test.
    if (status != ERROR_SUCCESS) return "<open " + std::to_string(status) + ">";
    std::string name = entry_at(kind, key, index);
    RegCloseKey(key);
    return name;
}

// Deletes through a handle of its own, because key_ is opened with KEY_READ alone. Returns the
// open's status if that fails, else the deletion's.
LONG delete_value(const char* path, const char* name) {
    HKEY key = 0;
    LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_SET_VALUE, &key);
    if (status != ERROR_SUCCESS) return status;
    status = RegDeleteValueA(key, name);
    RegCloseKey(key);
    return status;
}

class ListingTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // Subkeys whose names are prefixes of one another and have subtrees of their own, so
        // that in path order their subtrees fall between them: "a" < "a!" < "a\deep" < "a]".
        for (const char* path : {"a\\deep\\deeper", "a!\\x", "a]", "a^", "ab\\y", "A!!", "b",
                                 "b\\0", "b\\1\\2", "c[", "c\\z", "d"}) {
            // Missing parents are made on the way, so the twelve paths give ten direct subkeys: b,
            // b\0 and b\1\2 share one.
            ASSERT_EQ(put_string(HKEY_CURRENT_USER, (std::string(kListed) + "\\" + path).c_str(),
                                 "v", "x"),
                      ERROR_SUCCESS);
        }
        // In folded order these nine values are "", a, A!, a], b, B0, c, d_, e. The mixed case
        // shows whether the order follows the folded name, and the empty name is a real entry at
        // index 0.
        for (const char* name : {"", "a", "A!", "a]", "b", "B0", "c", "d_", "e"}) {
            ASSERT_EQ(put_string(HKEY_CURRENT_USER, kListed, name, "x"), ERROR_SUCCESS);
        }
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kListed, 0, KEY_READ, &key_), ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(key_);
        RegistryTest::TearDown();
    }

    HKEY key_ = 0;
};

// One request of a scripted listing. The steps build on each other: both the handle's position and
// the key's contents carry over from one to the next.
struct Step {
    const char* label;
    DWORD index;
    // Done before the step; may be empty.
    std::function<void()> before;
};

TEST_F(ListingTest, EachStepGivesWhatCountingFromTheFirstGives) {
    auto in_child = [](std::function<LONG()> change) {
        // The change is captured by value because the returned function runs later, after
        // in_child's own parameter is gone. The child's status comes back as text, empty for
        // success.
        return [change] {
            EXPECT_EQ(run_in_child([change] {
                          const LONG status = change();
                          return status == ERROR_SUCCESS ? "" : std::to_string(status);
                      }),
                      "");
        };
    };
    const std::string listed(kListed);
    for (const Kind kind : {Kind::kSubkeys, Kind::kValues}) {
        SCOPED_TRACE(kind == Kind::kSubkeys ? "subkeys" : "values");
        const bool subkeys = kind == Kind::kSubkeys;
        // Both passes end with ten entries, so indexes 0 to 9 give names and 10 to 12 are past the
        // end. 0xFFFFFFFF is the largest DWORD, where adding one to a stored index would wrap to
        // 0.
        const std::vector<Step> steps = {
            {"first", 0, {}},
            {"next", 1, {}},
            {"next", 2, {}},
            {"the same again", 2, {}},
            {"next", 3, {}},
            {"one skipped", 5, {}},
            {"next", 6, {}},
            {"back", 1, {}},
            {"next", 2, {}},
            {"after an entry before it was removed by another process", 3, in_child([&] {
                 // For values, the handle stands on A! at index 2 when "a" goes. A! moves to 1 and
                 // a] to 2, so index 3 must give b; simply taking the entry after A! would give
                 // a].
                 return subkeys ? RegDeleteKeyA(HKEY_CURRENT_USER, (listed + "\\a]").c_str())
                                : delete_value(listed.c_str(), "a");
             })},
            {"after an entry before it was added by another process", 4, in_child([&] {
                 // "!new" sorts before every other name but the empty one, so the entries behind
                 // it move up by one. Index 4 must repeat what index 3 just gave: ab for subkeys,
                 // b for values.
                 return put_string(HKEY_CURRENT_USER, (listed + (subkeys ? "\\!new" : "")).c_str(),
                                   "!new", "x");
             })},
            {"next, nothing changed", 5, {}},
            {"after a change by this process", 6,
             [&] {
                 // As a value, a!! is new and lands between A! and a], so index 6 gives B0 again.
                 // As a subkey it folds to the existing A!!, so the write goes into that key and
                 // the list of names stays as it was.
                 ASSERT_EQ(put_string(HKEY_CURRENT_USER,
                                      (listed + (subkeys ? "\\a!!" : "")).c_str(), "a!!", "x"),
                           ERROR_SUCCESS);
             }},
            {"next", 7, {}},
            {"next", 8, {}},
            {"next", 9, {}},
            {"next", 10, {}},
            {"past the end", 11, {}},
            {"past the end, next", 12, {}},
            {"far past the end", 0xFFFFFFFFu, {}},
            {"first again", 0, {}},
        };
        for (const Step& step : steps) {
            // The change comes before both reads, so the kept handle and the fresh one look at the
            // same state.
            if (step.before) step.before();
            EXPECT_EQ(entry_at(kind, key_, step.index), fresh_entry_at(kind, step.index))
                << step.label << ", index " << step.index;
        }
    }
}

TEST_F(ListingTest, AWholeListingMatchesCountingFromTheFirst) {
    for (const Kind kind : {Kind::kSubkeys, Kind::kValues}) {
        std::vector<std::string> stepped;
        std::vector<std::string> counted;
        // Twenty is beyond the end of both listings, so the comparison also covers repeated
        // requests past the last entry.
        for (DWORD index = 0; index < 20; ++index) {
            stepped.push_back(entry_at(kind, key_, index));
            counted.push_back(fresh_entry_at(kind, index));
        }
        EXPECT_EQ(stepped, counted);
    }
    // By upper-cased name: "ab" (AB) before "a]" and "a^", whose ']' and '^' come after 'B'.
    const std::vector<std::string> expected = {"a", "a!", "A!!", "ab", "a]",          "a^",
                                               "b", "c",  "c[",  "d",  "<status 259>"};
    // A fixed list catches a mistake that both ways of reading share. Going back to index 0 on
    // key_ also restarts a handle that has just run past the end.
    for (DWORD index = 0; index < expected.size(); ++index) {
        EXPECT_EQ(entry_at(Kind::kSubkeys, key_, index), expected[index]) << index;
    }
}

TEST_F(ListingTest, TwoHandlesOnOneKeyAndTwoListingsOnOneHandleKeepTheirOwnPlaces) {
    HKEY other = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kListed, 0, KEY_READ, &other), ERROR_SUCCESS);
    for (DWORD index = 0; index < 12; ++index) {
        for (const Kind kind : {Kind::kSubkeys, Kind::kValues}) {
            // The two handles move in opposite directions, key_ from 0 up and other from 11 down,
            // and each switches between subkeys and values at every index. A place shared by
            // handles or by kinds would be moved by the calls in between.
            EXPECT_EQ(entry_at(kind, key_, index), fresh_entry_at(kind, index)) << index;
            EXPECT_EQ(entry_at(kind, other, 11 - index), fresh_entry_at(kind, 11 - index)) << index;
        }
    }
    RegCloseKey(other);
}

TEST_F(ListingTest, InsideABatchEachStepSeesTheBatchsOwnChanges) {
    // A batch changes the hive with no commit: values read ahead must not outlive its changes.
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    // Worked through: after index 2 gives A!, removing B0 leaves index 3 at a]. Removing "a" then
    // shifts the rest down, so index 4 is c rather than b. Adding d puts it before d_, so indexes
    // 5, 6 and 7 give d, d_ and e. The deletion of "b0" also relies on names matching without
    // regard to case.
    const std::vector<Step> steps = {
        {"first", 0, {}},
        {"next", 1, {}},
        {"next, reading ahead", 2, {}},
        {"after a later value was removed", 3,
         [] { ASSERT_EQ(delete_value(kListed, "b0"), ERROR_SUCCESS); }},
        {"after an earlier value was removed", 4,
         [] { ASSERT_EQ(delete_value(kListed, "a"), ERROR_SUCCESS); }},
        {"after a value was added", 5,
         [] { ASSERT_EQ(put_string(HKEY_CURRENT_USER, kListed, "d", "x"), ERROR_SUCCESS); }},
        {"next", 6, {}},
        {"next", 7, {}},
    };
    for (const Step& step : steps) {
        if (step.before) step.before();
        EXPECT_EQ(entry_at(Kind::kValues, key_, step.index),
                  fresh_entry_at(Kind::kValues, step.index))
            << step.label << ", index " << step.index;
    }
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 0), ERROR_SUCCESS);
}

TEST_F(ListingTest, AKeyRemovedMidwayIsReportedDeleted) {
    // The fixture made b\1 only as a parent of b\1\2; this gives it a value, so that both kinds
    // have an entry at index 0 before the removal.
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, (std::string(kListed) + "\\b\\1").c_str(), "v", "x"),
              ERROR_SUCCESS);
    HKEY doomed = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, (std::string(kListed) + "\\b\\1").c_str(), 0,
                            KEY_READ, &doomed),
              ERROR_SUCCESS);
    EXPECT_EQ(entry_at(Kind::kSubkeys, doomed, 0), "2");
    EXPECT_EQ(entry_at(Kind::kValues, doomed, 0), "v");
    EXPECT_EQ(run_in_child([] {
                  const std::string path = std::string(kListed) + "\\b\\1";
                  // A key that still has subkeys cannot be deleted with RegDeleteKeyA, so "2" goes
                  // first. Its status needs no check: if it stayed, the next deletion would fail
                  // and report it.
                  RegDeleteKeyA(HKEY_CURRENT_USER, (path + "\\2").c_str());
                  const LONG status = RegDeleteKeyA(HKEY_CURRENT_USER, path.c_str());
                  return status == ERROR_SUCCESS ? "" : std::to_string(status);
              }),
              "");
    // Index 1 is past the single entry of each kind, yet the answer must be ERROR_KEY_DELETED
    // (1018) and not the 259 that ends an ordinary listing.
    EXPECT_EQ(entry_at(Kind::kSubkeys, doomed, 1), "<status 1018>");
    EXPECT_EQ(entry_at(Kind::kValues, doomed, 1), "<status 1018>");
    RegCloseKey(doomed);
}

TEST_F(ListingTest, AnEntryRetriedWithALargerBufferIsTheSameEntry) {
    char name[300];
    DWORD length = sizeof name;
    ASSERT_EQ(RegEnumValueA(key_, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    ASSERT_STREQ(name, "A!");
    // "a]" needs three characters with its terminator, so two is one short.
    length = 2;
    DWORD size = 0;
    EXPECT_EQ(RegEnumValueA(key_, 3, name, &length, nullptr, nullptr, nullptr, &size),
              ERROR_MORE_DATA);
    // The data size is reported although the name did not fit: "x" and its terminator make 2
    // bytes.
    EXPECT_EQ(size, 2u);
    length = sizeof name;
    // The failed call must not have moved the handle on, or this would give b; the step after it
    // then has to continue with b at index 4.
    EXPECT_EQ(RegEnumValueA(key_, 3, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "a]");
    EXPECT_EQ(entry_at(Kind::kValues, key_, 4), "b");
}

// Many entries written straight into the hive in one transaction (through the service they
// would take one durable commit each), with the folded names the service gives them.
void add_entries(const std::string& hive, Kind kind, int count) {
    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so a wrong path fails here instead of leaving a new empty
    // database.
    ASSERT_EQ(sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // The recursive part yields i from 0 to count - 1, each joined to the one row of the QMany
    // key, which must already exist. Padding to seven digits makes text order equal number order:
    // v0000002 comes before v0000010. The folded column and the path are upper case, while the
    // name keeps its lower case.
    const std::string sql =
        kind == Kind::kValues
            ? "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1)"
              " INSERT INTO value_heads(key, fold, name, type, size, data)"
              " SELECT k.id, CAST(printf('V%07d', i) AS BLOB), CAST(printf('v%07d', i) AS BLOB),"
              " 1, 2, x'7800' FROM n, keys AS k WHERE k.path = CAST('SOFTWARE\\QMANY' AS BLOB)"
            : "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 - 1)"
              " INSERT INTO keys(parent, name, path)"
              " SELECT k.id, CAST(printf('k%07d', i) AS BLOB),"
              " CAST('SOFTWARE\\QMANY\\' || printf('K%07d', i) AS BLOB)"
              " FROM n, keys AS k WHERE k.path = CAST('SOFTWARE\\QMANY' AS BLOB)";
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_bind_int(insert, 1, count);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(db);
    // If the key's row were missing, the join would be empty and the insert would still succeed
    // with no rows, so the count is checked.
    EXPECT_EQ(sqlite3_changes(db), count);
    sqlite3_finalize(insert);
    sqlite3_close_v2(db);
}

TEST_F(ListingTest, ThreadsListingThroughOneHandleEachGetTheWholeListing) {
    // Long enough that the steps of one thread fall between those of another, reading ahead.
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\QMany", "v", "x"), ERROR_SUCCESS);
    add_entries(user_hive(), Kind::kValues, 2000);
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QMany", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    // Stops at the first failure of any kind, so an error midway gives a shorter listing that
    // differs from the expected one. The key must have no value with an empty name, since front()
    // needs at least one character.
    auto list = [key] {
        std::vector<std::string> listing;
        for (DWORD index = 0;; ++index) {
            listing.push_back(entry_at(Kind::kValues, key, index));
            if (listing.back().front() == '<') return listing;
        }
    };
    const std::vector<std::string> expected = list();
    // 2000 added values, the "v" that made the key, and the closing status.
    ASSERT_EQ(expected.size(), 2002u);
    constexpr int kThreads = 8;
    // Each thread writes its own element and the main thread reads them after the joins, so no
    // lock is needed.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                if (list() != expected) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    RegCloseKey(key);
}

// The number of entries add_entries inserts; the values listing has one more, the "v" that creates
// the key.
struct LongListing {
    Kind kind;
    int count;
};

TEST_F(ListingTest, WorkPerStepDoesNotGrowAlongALongListing) {
    // Counted in SQLite's virtual machine steps, not time: the same on any machine. Counting
    // from the first entry makes the last thousand steps cost a hundred times the first.
    for (const LongListing& c : {LongListing{Kind::kValues, 100000}, {Kind::kSubkeys, 10000}}) {
        SCOPED_TRACE(c.kind == Kind::kValues ? "values" : "subkeys");
        reset_service();
        {
            // A directory for each kind keeps the two listings in separate hives. As env is
            // declared after dir, it is destroyed first.
            TempDir dir;
            ScopedEnv env("QUORVEL_REGISTRY_DIR", dir.path().c_str());
            ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\QMany", "v", "x"), ERROR_SUCCESS);
            reset_service();
            add_entries(dir.file("user.hive"), c.kind, c.count);
            HKEY key = 0;
            ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QMany", 0, KEY_READ, &key),
                      ERROR_SUCCESS);
            const int listed = c.kind == Kind::kValues ? c.count + 1 : c.count;
            // A tenth of the listing: 10000 of 100001 values, or 1000 of 10000 subkeys.
            const int sample = listed / 10;
            long long at_start = 0;
            long long after_first = 0;
            long long before_last = 0;
            for (int index = 0; index <= listed; ++index) {
                if (index == 0) at_start = listing_steps(true);
                if (index == sample) after_first = listing_steps(true);
                // The counter is read before the call for that index, so the last sample also
                // takes in the request past the end: one call more than the first sample.
                if (index == listed - sample) before_last = listing_steps(true);
                const std::string name = entry_at(c.kind, key, static_cast<DWORD>(index));
                if (index == listed) {
                    EXPECT_EQ(name, "<status 259>");
                } else {
                    ASSERT_EQ(name.substr(0, 1), c.kind == Kind::kValues ? "v" : "k") << index;
                }
            }
            const long long first_steps = after_first - at_start;
            const long long last_steps = listing_steps(true) - before_last;
            RegCloseKey(key);
            // Proves that work was counted at all, and keeps the division below from dividing by
            // zero.
            ASSERT_GT(first_steps, 0);
            // With a cost that grows with the index, the last tenth would come to about 19 times
            // the first (average index 95000 against 5000), well clear of the bound of 2.
            EXPECT_LT(static_cast<double>(last_steps) / static_cast<double>(first_steps), 2.0)
                << "first tenth: " << first_steps << " steps, last tenth: " << last_steps;
            reset_service();
        }
    }
}

}  // namespace
}  // namespace quorvel::service::testing
