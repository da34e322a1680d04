// The commit watch reads SQLite's WAL-index header itself, by a layout SQLite documents but may
// change. These tests fail loudly when the SQLite we run with lays the header out otherwise,
// and check that a header of another layout is never trusted: the watch then asks SQLite, and
// still sees every commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commit_watch.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

constexpr std::uint32_t kExpectedVersion = 3007000;

// A connection of its own to a hive the service made, outside the service.
class RawConnection {
  public:
    explicit RawConnection(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
    }
    ~RawConnection() { sqlite3_close(db_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    sqlite3* get() const { return db_; }

    std::int64_t integer(const char* sql) const {
        sqlite3_stmt* statement = nullptr;
        std::int64_t value = -1;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            value = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
        return value;
    }
    bool run(const char* sql) const {
        return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // The start of the WAL index as SQLite maps it for this connection (after a read).
    const std::uint32_t* wal_index() const {
        sqlite3_file* file = nullptr;
        volatile void* region = nullptr;
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
            file == nullptr || file->pMethods->iVersion < 2 ||
            file->pMethods->xShmMap(file, 0, 32768, 0, &region) != SQLITE_OK) {
            return nullptr;
        }
        return static_cast<const std::uint32_t*>(const_cast<void*>(region));
    }

  private:
    sqlite3* db_ = nullptr;
};

// Both copies of a header, to be altered as a test needs.
struct HeaderCopy {
    alignas(8) std::uint32_t words[24] = {};
    explicit HeaderCopy(const std::uint32_t* from) { std::memcpy(words, from, sizeof words); }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(words); }
    // Applies change to both copies alike, as a settled header of another layout would read.
    void both(const std::function<void(unsigned char* copy)>& change) {
        change(bytes());
        change(bytes() + 48);
    }
};

std::uint32_t word_at(const unsigned char* copy, std::size_t offset) {
    std::uint32_t word = 0;
    std::memcpy(&word, copy + offset, sizeof word);
    return word;
}
void set_word(unsigned char* copy, std::size_t offset, std::uint32_t word) {
    std::memcpy(copy + offset, &word, sizeof word);
}

class CommitWatchLayoutTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Watched", "v", "first"), ERROR_SUCCESS);
        open_raw();
    }
    void open_raw() {
        raw_ = std::make_unique<RawConnection>(user_hive());
        ASSERT_NE(raw_->get(), nullptr);
        // A read maps the WAL index.
        ASSERT_GT(raw_->integer("SELECT count(*) FROM keys"), 0);
        header_ = raw_->wal_index();
        ASSERT_NE(header_, nullptr);
    }
    void TearDown() override {
        raw_.reset();
        RegistryTest::TearDown();
    }
    // A commit made by the service's connection, another connection than raw_'s.
    static void commit_elsewhere(const std::string& value) {
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Watched", "v", value), ERROR_SUCCESS);
    }

    std::unique_ptr<RawConnection> raw_;
    const std::uint32_t* header_ = nullptr;
};

// What the watch reads, field by field, is what SQLite reports through its own interface.
TEST_F(CommitWatchLayoutTest, RealHeaderHasTheLayoutTheWatchReads) {
    HeaderCopy now(header_);
    const unsigned char* copy = now.bytes();
    ASSERT_EQ(now.words[0], kExpectedVersion)
        << "SQLite's WAL-index header has another version: the commit watch will ask SQLite on "
           "every read; check its layout against commit_watch.cpp";
    EXPECT_EQ(std::memcmp(copy, copy + 48, 48), 0) << "the header's two copies differ at rest";
    EXPECT_EQ(copy[12], 1) << "the initialised flag is not where the watch reads it";
    std::uint16_t stored_page_size = 0;
    std::memcpy(&stored_page_size, copy + 14, sizeof stored_page_size);
    EXPECT_EQ((stored_page_size & 0xfe00) + ((stored_page_size & 1) << 16),
              raw_->integer("PRAGMA page_size"));
    const std::uint32_t pages = word_at(copy, 20);
    if (pages != 0) {
        EXPECT_EQ(pages, raw_->integer("PRAGMA page_count"));
    }

    CommitWatch watch;
    watch.attach(raw_->get());
    ASSERT_TRUE(watch.attached());
    ASSERT_FALSE(watch.asks_sqlite())
        << "the real WAL-index header does not agree with SQLite: every read is slow";
    CommitStamp before;
    ASSERT_TRUE(watch.current(&before));

    // A commit in another connection moves the change counter and the last frame, and so the
    // stamp.
    commit_elsewhere("second");
    HeaderCopy later(header_);
    EXPECT_NE(word_at(later.bytes(), 8), word_at(copy, 8)) << "the change counter did not move";
    EXPECT_GT(word_at(later.bytes(), 16), word_at(copy, 16)) << "the last frame did not move";
    CommitStamp after;
    ASSERT_TRUE(watch.current(&after));
    EXPECT_NE(after, before);
    CommitStamp again;
    ASSERT_TRUE(watch.current(&again));
    EXPECT_EQ(again, after) << "the stamp moves with no commit";
}

// Once every connection has closed, SQLite folds the WAL into the hive and removes it; the
// next reader finds an index with no frames, which has no page size yet. That is the layout
// expected, not another.
TEST_F(CommitWatchLayoutTest, HeaderOfAnEmptyWalIsTrusted) {
    raw_.reset();
    reset_service();
    open_raw();
    HeaderCopy now(header_);
    ASSERT_EQ(now.words[4], 0u) << "the WAL still has frames: this test checks nothing";
    CommitWatch watch;
    watch.attach(raw_->get());
    ASSERT_TRUE(watch.attached());
    EXPECT_FALSE(watch.asks_sqlite()) << "a hive just opened would be read slowly";
    CommitStamp before;
    ASSERT_TRUE(watch.current(&before));
    commit_elsewhere("after the WAL was emptied");
    CommitStamp after;
    ASSERT_TRUE(watch.current(&after));
    EXPECT_NE(after, before);
}

struct LayoutCase {
    const char* what;
    std::function<void(unsigned char* copy)> change;
    bool asks_sqlite;
};

// A header is trusted only when it agrees with SQLite; else the watch asks SQLite, and still
// notices commits, another connection's and its own.
TEST_F(CommitWatchLayoutTest, HeaderOfAnotherLayoutIsNeverTrusted) {
    const std::int64_t page_size = raw_->integer("PRAGMA page_size");
    const std::vector<LayoutCase> cases = {
        {"the header as it is", [](unsigned char*) {}, false},
        {"another version", [](unsigned char* c) { set_word(c, 0, kExpectedVersion + 1); }, true},
        {"not initialised", [](unsigned char* c) { c[12] = 0; }, true},
        {"another page size",
         [page_size](unsigned char* c) {
             const auto other = static_cast<std::uint16_t>(page_size == 512 ? 1024 : 512);
             std::memcpy(c + 14, &other, sizeof other);
         },
         true},
        {"another page count", [](unsigned char* c) { set_word(c, 20, word_at(c, 20) + 7); }, true},
        {"frames the WAL does not hold",
         [](unsigned char* c) { set_word(c, 16, word_at(c, 16) + 100000); }, true},
    };
    int round = 0;
    for (const LayoutCase& layout : cases) {
        SCOPED_TRACE(layout.what);
        // Each case starts from the header of the hive as it is now.
        HeaderCopy fabricated(header_);
        fabricated.both(layout.change);
        CommitWatch watch;
        watch.adopt(raw_->get(), fabricated.words);
        ASSERT_TRUE(watch.attached());
        EXPECT_EQ(watch.asks_sqlite(), layout.asks_sqlite);
        if (!watch.asks_sqlite()) continue;

        CommitStamp before;
        ASSERT_TRUE(watch.current(&before));
        CommitStamp same;
        ASSERT_TRUE(watch.current(&same));
        EXPECT_EQ(same, before) << "the stamp moves with no commit";
        commit_elsewhere("elsewhere " + std::to_string(++round));
        CommitStamp after_other;
        ASSERT_TRUE(watch.current(&after_other));
        EXPECT_NE(after_other, before) << "another connection's commit went unnoticed";
        ASSERT_TRUE(raw_->run("UPDATE value_heads SET type = type"));
        CommitStamp after_own;
        ASSERT_TRUE(watch.current(&after_own));
        EXPECT_NE(after_own, after_other) << "the connection's own commit went unnoticed";
    }
}

// A header caught mid-commit, or checked while SQLite's view is not fresh, decides nothing:
// the watch tries again later rather than giving up on a header that may be sound.
TEST_F(CommitWatchLayoutTest, UnsettledCheckIsTriedAgain) {
    HeaderCopy torn(header_);
    torn.words[2] ^= 1u;  // the first copy's change counter, as a commit writes it
    CommitWatch watch;
    watch.adopt(raw_->get(), torn.words);
    EXPECT_FALSE(watch.attached());

    ASSERT_TRUE(raw_->run("BEGIN"));
    ASSERT_GT(raw_->integer("SELECT count(*) FROM keys"), 0);
    watch.adopt(raw_->get(), header_);
    EXPECT_FALSE(watch.attached()) << "checked against a snapshot that may be old";
    ASSERT_TRUE(raw_->run("COMMIT"));

    watch.adopt(raw_->get(), header_);
    EXPECT_TRUE(watch.attached());
    EXPECT_FALSE(watch.asks_sqlite());
}

}  // namespace
}  // namespace quorvel::service::testing
