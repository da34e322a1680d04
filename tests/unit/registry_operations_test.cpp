// The four operations over the platform's own registry (advapi32 under Wine, our service on
// Linux), wrapped in the fault injector: every failure path gives the documented result,
// every key an operation opens for its own work is closed again, and the platform's
// misbehaviours that the core guards against stay harmless.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault/fault_injector.h"
#include "platform/native/registry_key.h"
#include "registry/operations.h"
#include "tests/support/platform_registry.h"
#include "tests/support/root_selectors.h"

namespace quorvel {
namespace {

using platform::FaultInjector;
using platform::Operation;
using test_support::text_bytes;

constexpr platform::Status kFileNotFound = 2;
constexpr platform::Status kAccessDenied = 5;

// Memory that runs out once a given number of allocations has been made.
struct LimitedMemory {
    static inline int allowed = INT_MAX;
    static void* allocate(std::size_t size) { return allowed-- > 0 ? std::malloc(size) : nullptr; }
    static void release(void* block) { std::free(block); }
    static constexpr registry::Memory kTable{allocate, release};
};

// Memory whose blocks run on past the size asked for, in bytes that are not zero: a read
// that goes past the storage it was offered shows as text that should not be there.
struct PaddedMemory {
    static constexpr std::size_t kPadding = 4096;
    static void* allocate(std::size_t size) {
        auto* block = static_cast<char*>(std::malloc(size + kPadding));
        if (block != nullptr) std::memset(block + size, 'X', kPadding);
        return block;
    }
    static void release(void* block) { std::free(block); }
    static constexpr registry::Memory kTable{allocate, release};
};

// How the core reads a value: the open, query and close sequence every platform has, or the
// one call by path of a platform that offers it (our service; advapi32 has none).
enum class ReadPath { kSequence, kByPath };
constexpr ReadPath kReadPaths[] = {ReadPath::kSequence, ReadPath::kByPath};

const char* name_of(ReadPath read_path) {
    return read_path == ReadPath::kSequence ? "open, query, close" : "by path";
}

// Makes the injector read the given way; false when the platform cannot.
bool reads_by(FaultInjector& faults, ReadPath read_path) {
    if (read_path == ReadPath::kSequence) faults.withhold_query_value_at();
    return faults.backend().query_value_at != nullptr || read_path == ReadPath::kSequence;
}

void expect_every_key_closed(const FaultInjector& faults, const std::string& what = "") {
    EXPECT_EQ(faults.keys_open(), 0)
        << what << ": a key opened for the operation's work stayed open";
    EXPECT_EQ(faults.keys_opened(), faults.keys_closed()) << what;
    EXPECT_EQ(faults.foreign_closes(), 0) << what << ": a key was closed that no open gave out";
}

// Each test works below a key of its own, made and looked at with the platform's functions.
class Operations : public ::testing::Test {
  protected:
    void SetUp() override {
        LimitedMemory::allowed = INT_MAX;
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        base_ = std::string("Software\\quorvel-tests\\unit\\") + test->test_suite_name() + "." +
                test->name();
        test_support::remove_key_tree(user(), base_);
    }
    void TearDown() override {
        expect_every_key_closed(faults);
        test_support::remove_key_tree(user(), base_);
    }

    static platform::Key user() { return test_support::from_hkey(HKEY_CURRENT_USER); }
    std::string path(const std::string& below) const { return base_ + "\\" + below; }

    void put(const std::string& below, const char* name, const std::vector<std::uint8_t>& bytes,
             DWORD type = REG_BINARY) {
        ASSERT_EQ(test_support::put_value(user(), path(below), name, type, bytes), ERROR_SUCCESS)
            << name;
    }
    void put_text(const std::string& below, const char* name, const std::string& text) {
        put(below, name, text_bytes(text), REG_SZ);
    }
    std::string read(const FaultInjector& through, const registry::Memory& memory,
                     const std::string& below, const char* name) const {
        return registry::read_value_text(through.backend(), memory, user(), path(below).c_str(),
                                         name)
            .c_str();
    }
    std::string read(const std::string& below, const char* name) const {
        return read(faults, LimitedMemory::kTable, below, name);
    }
    bool write(const FaultInjector& through, const std::string& below, const char* name,
               const char* data) const {
        return registry::write_value_text(through.backend(), user(), path(below).c_str(), name,
                                          data);
    }

    FaultInjector faults{platform::system_registry()};

  private:
    std::string base_;
};

platform::Key root_key(test_support::Root root) {
    switch (root) {
        case test_support::Root::kCurrentUser:
            return platform::kCurrentUser;
        case test_support::Root::kLocalMachine:
            return platform::kLocalMachine;
        case test_support::Root::kUsers:
            return platform::kUsers;
        default:
            return platform::kClassesRoot;
    }
}

TEST(ReservedKey, MapsSelectorsToRoots) {
    for (const auto& c : test_support::kRootSelectorCases) {
        EXPECT_EQ(registry::reserved_key(c.selector), root_key(c.root))
            << "selector " << c.selector;
    }
}

TEST_F(Operations, ReadsTextUpToTheFirstZeroByte) {
    const struct {
        const char* name;
        DWORD type;
        std::vector<std::uint8_t> data;
        std::string text;
    } cases[] = {
        {"plain", REG_SZ, text_bytes("abc"), "abc"},
        {"empty", REG_SZ, text_bytes(""), ""},
        {"no zero byte", REG_BINARY, text_bytes("xyz", false), "xyz"},
        {"embedded zero", REG_BINARY, {'a', 0, 'b', 0}, "a"},
        {"dword 65", REG_DWORD, {65, 0, 0, 0}, "A"},
        {"nothing", REG_BINARY, {}, ""},
        {"high bytes", REG_BINARY, {0x80, 0xFF, 0xE9, 0}, "\x80\xFF\xE9"},
    };
    for (const auto& c : cases) put("app", c.name, c.data, c.type);
    for (ReadPath read_path : kReadPaths) {
        FaultInjector fresh(platform::system_registry());
        if (!reads_by(fresh, read_path)) continue;
        for (const auto& c : cases) {
            EXPECT_EQ(read(fresh, LimitedMemory::kTable, "app", c.name), c.text)
                << c.name << ", " << name_of(read_path);
        }
        expect_every_key_closed(fresh, name_of(read_path));
    }
}

TEST_F(Operations, ReadsValuesLargerThanTheReadBufferWhole) {
    for (ReadPath read_path : kReadPaths) {
        FaultInjector fresh(platform::system_registry());
        if (!reads_by(fresh, read_path)) continue;
        for (std::size_t length : {1023u, 1024u, 1025u, 70000u}) {
            const std::string text(length, 'q');
            put_text("app", "big", text);
            EXPECT_EQ(read(fresh, LimitedMemory::kTable, "app", "big"), text)
                << length << ", " << name_of(read_path);
        }
    }
}

TEST_F(Operations, MissingKeyOrValueGivesTheEmptyText) {
    put_text("app", "v", "x");
    for (ReadPath read_path : kReadPaths) {
        FaultInjector fresh(platform::system_registry());
        if (!reads_by(fresh, read_path)) continue;
        EXPECT_EQ(read(fresh, LimitedMemory::kTable, "nowhere", "v"), "") << name_of(read_path);
        EXPECT_EQ(read(fresh, LimitedMemory::kTable, "app", "other"), "") << name_of(read_path);
        EXPECT_EQ(fresh.keys_opened(), read_path == ReadPath::kSequence ? 1 : 0)
            << name_of(read_path) << ": only the existing key was opened, and by path none";
        expect_every_key_closed(fresh, name_of(read_path));
    }
}

TEST_F(Operations, ReadByPathIsOneCallForAValueThatFitsTheBufferInPlace) {
    put_text("app", "v", std::string(1023, 's'));
    if (!reads_by(faults, ReadPath::kByPath)) GTEST_SKIP() << "the platform reads no value by path";
    EXPECT_EQ(read("app", "v"), std::string(1023, 's'));
    EXPECT_EQ(faults.calls(Operation::kQueryValueAt), 1);
    EXPECT_EQ(faults.calls(Operation::kOpenKey) + faults.calls(Operation::kQueryValue) +
                  faults.calls(Operation::kCloseKey),
              0);
}

TEST_F(Operations, ValueThatGrowsBetweenTheQueriesIsReadAgain) {
    const std::string grown(5000, 'g');
    const struct {
        ReadPath read_path;
        Operation query;
        std::string first;  // by path, the first call's answer is the size: too large for 1024
    } cases[] = {{ReadPath::kSequence, Operation::kQueryValue, "small"},
                 {ReadPath::kByPath, Operation::kQueryValueAt, std::string(2000, 's')}};
    for (const auto& c : cases) {
        FaultInjector fresh(platform::system_registry());
        if (!reads_by(fresh, c.read_path)) continue;
        put_text("app", "v", c.first);
        fresh.before_each(c.query, [&] {
            if (fresh.calls(c.query) == 2) put_text("app", "v", grown);
        });
        EXPECT_EQ(read(fresh, LimitedMemory::kTable, "app", "v"), grown) << name_of(c.read_path);
        EXPECT_EQ(fresh.calls(c.query), 3) << name_of(c.read_path);
    }
}

TEST_F(Operations, ValueThatNeverStopsGrowingIsGivenUp) {
    const struct {
        ReadPath read_path;
        Operation query;
    } cases[] = {{ReadPath::kSequence, Operation::kQueryValue},
                 {ReadPath::kByPath, Operation::kQueryValueAt}};
    for (const auto& c : cases) {
        FaultInjector fresh(platform::system_registry());
        if (!reads_by(fresh, c.read_path)) continue;
        std::string text(2000, 'g');
        put_text("app", "v", text);
        fresh.before_each(c.query, [&] {
            text += std::string(2000, 'g');
            put_text("app", "v", text);
        });
        EXPECT_EQ(read(fresh, LimitedMemory::kTable, "app", "v"), "") << name_of(c.read_path);
        EXPECT_LE(fresh.calls(c.query), 6) << name_of(c.read_path) << ": the reads must be bounded";
        expect_every_key_closed(fresh, name_of(c.read_path));
    }
}

TEST_F(Operations, FailuresAfterTheKeyWasOpenedGiveTheEmptyTextAndCloseTheKey) {
    put_text("app", "v", "abc");
    const struct {
        const char* what;
        int nth_query;  // which query fails: 1 is the size query, 2 the read
        platform::Status status;
    } cases[] = {{"size query", 1, kAccessDenied},
                 {"read after a size was reported", 2, kFileNotFound},
                 {"read with more data forever", 2, platform::kMoreData}};
    for (const auto& c : cases) {
        FaultInjector fresh(platform::system_registry());
        reads_by(fresh, ReadPath::kSequence);
        fresh.fail_call(Operation::kQueryValue, c.nth_query, c.status);
        if (c.status == platform::kMoreData) {
            for (int n = 3; n < 10; ++n) fresh.fail_call(Operation::kQueryValue, n, c.status);
        }
        EXPECT_EQ(read(fresh, registry::system_memory(), "app", "v"), "") << c.what;
        expect_every_key_closed(fresh, c.what);
    }
}

TEST_F(Operations, ReadByPathFailuresGiveTheEmptyText) {
    put_text("app", "v", std::string(3000, 'v'));
    const struct {
        const char* what;
        int first_failing;  // 1: the first call, which offers the buffer in place
        platform::Status status;
    } cases[] = {{"refused", 1, kAccessDenied},
                 {"gone once the size was reported", 2, kFileNotFound},
                 {"more data forever", 2, platform::kMoreData}};
    for (const auto& c : cases) {
        FaultInjector fresh(platform::system_registry());
        if (!reads_by(fresh, ReadPath::kByPath)) GTEST_SKIP() << "no read by path here";
        for (int n = c.first_failing; n < 10; ++n) {
            fresh.fail_call(Operation::kQueryValueAt, n, c.status);
        }
        EXPECT_EQ(read(fresh, registry::system_memory(), "app", "v"), "") << c.what;
        EXPECT_LE(fresh.calls(Operation::kQueryValueAt), 6) << c.what;
    }
}

TEST_F(Operations, CallsOnAMatchingKeyPathFailAndOthersGoThrough) {
    put_text("app\\locked", "v", "hidden");
    put_text("app\\open", "v", "seen");
    const struct {
        ReadPath read_path;
        Operation query;
    } cases[] = {{ReadPath::kSequence, Operation::kQueryValue},
                 {ReadPath::kByPath, Operation::kQueryValueAt}};
    for (const auto& c : cases) {
        FaultInjector fresh(platform::system_registry());
        if (!reads_by(fresh, c.read_path)) continue;
        fresh.fail_matching(c.query, "\\APP\\LOCKED", kAccessDenied);
        EXPECT_EQ(read(fresh, LimitedMemory::kTable, "app\\locked", "v"), "")
            << name_of(c.read_path);
        EXPECT_EQ(read(fresh, LimitedMemory::kTable, "app\\open", "v"), "seen")
            << name_of(c.read_path);
    }
    faults.fail_matching(Operation::kCreateKey, "\\app\\locked", kAccessDenied);
    EXPECT_FALSE(write(faults, "app\\locked", "w", "x"));
    EXPECT_TRUE(write(faults, "app\\open", "w", "x"));
    EXPECT_EQ(faults.calls(Operation::kSetValue), 1) << "the refused create stored nothing";
}

TEST_F(Operations, MemoryThatRunsOutGivesTheEmptyTextAndClosesTheKey) {
    put_text("app", "small", "abc");
    put_text("app", "large", std::string(4000, 'L'));
    // small: the text's copy fails. large: first the read storage, then the text's copy.
    const struct {
        const char* name;
        int allowed;
    } cases[] = {{"small", 0}, {"large", 0}, {"large", 1}};
    for (ReadPath read_path : kReadPaths) {
        FaultInjector fresh(platform::system_registry());
        if (!reads_by(fresh, read_path)) continue;
        for (const auto& c : cases) {
            LimitedMemory::allowed = c.allowed;
            EXPECT_EQ(read(fresh, LimitedMemory::kTable, "app", c.name), "")
                << c.name << " with " << c.allowed << ", " << name_of(read_path);
        }
        LimitedMemory::allowed = INT_MAX;
        EXPECT_EQ(read(fresh, LimitedMemory::kTable, "app", "small"), "abc");
        expect_every_key_closed(fresh, name_of(read_path));
    }
}

TEST_F(Operations, OpenSubkeyHandsTheKeyToTheHost) {
    put_text("app\\sub", "v", "abc");
    const platform::Key key = registry::open_subkey(faults.backend(), user(), path("app").c_str());
    ASSERT_NE(key, 0u);
    EXPECT_EQ(faults.keys_open(), 1) << "the host owns the key; the library must not close it";
    EXPECT_EQ(
        registry::read_value_text(faults.backend(), registry::system_memory(), key, "sub", "v")
            .c_str(),
        std::string("abc"));
    faults.backend().close_key(faults.backend().context, key);

    EXPECT_EQ(registry::open_subkey(faults.backend(), user(), path("missing").c_str()), 0u);
}

TEST_F(Operations, WriteStoresTheTextWithItsZeroByte) {
    ASSERT_TRUE(write(faults, "new\\key", "v", "hello"));
    test_support::StoredValue stored = test_support::stored_value(user(), path("new\\key"), "v");
    EXPECT_EQ(stored.status, ERROR_SUCCESS);
    EXPECT_EQ(stored.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(stored.bytes, text_bytes("hello"));
    ASSERT_TRUE(write(faults, "new\\key", "empty", ""));
    EXPECT_EQ(test_support::stored_value(user(), path("new\\key"), "empty").bytes, text_bytes(""));
    EXPECT_EQ(read("new\\key", "v"), "hello");
}

TEST_F(Operations, WriteWithNullDataCreatesNothing) {
    EXPECT_FALSE(write(faults, "null\\key", "v", nullptr));
    EXPECT_EQ(faults.calls(Operation::kCreateKey), 0);
    EXPECT_FALSE(test_support::key_exists(user(), path("null\\key")));
}

TEST_F(Operations, WriteFailuresGiveFalseAndCloseTheKey) {
    {
        FaultInjector fresh(platform::system_registry());
        fresh.fail_call(Operation::kCreateKey, 1, kAccessDenied);
        EXPECT_FALSE(write(fresh, "k", "v", "d"));
        EXPECT_EQ(fresh.calls(Operation::kSetValue), 0);
        EXPECT_EQ(fresh.calls(Operation::kCloseKey), 0) << "nothing was opened";
        EXPECT_FALSE(test_support::key_exists(user(), path("k")));
    }
    {
        FaultInjector fresh(platform::system_registry());
        fresh.fail_call(Operation::kSetValue, 1, kAccessDenied);
        EXPECT_FALSE(write(fresh, "k", "v", "d"));
        expect_every_key_closed(fresh);
        EXPECT_TRUE(test_support::key_exists(user(), path("k"))) << "a created key stays";
        EXPECT_EQ(test_support::stored_value(user(), path("k"), "v").status, ERROR_FILE_NOT_FOUND);
    }
}

// A platform that reports more bytes than the buffer it was offered must not make the read
// go past that buffer: in storage of the read's own (the padding would show) or in place.
TEST_F(Operations, ByteCountBeyondTheOfferedBufferIsNotBelieved) {
    const struct {
        const char* what;
        std::size_t length;  // no zero byte: the text ends where the count says
    } cases[] = {{"storage sized by the size query", 3000}, {"the buffer in place", 1024}};
    for (ReadPath read_path : kReadPaths) {
        for (const auto& c : cases) {
            const std::string text(c.length, 'q');
            put("app", "v", text_bytes(text, false));
            FaultInjector bent(platform::system_registry());
            if (!reads_by(bent, read_path)) continue;
            // By path, the first read of the larger value is refused for want of room.
            bent.overstate_read(read_path == ReadPath::kByPath && c.length > 1024 ? 2 : 1, 100);
            EXPECT_EQ(read(bent, PaddedMemory::kTable, "app", "v"), text)
                << c.what << ", " << name_of(read_path);
            expect_every_key_closed(bent, c.what);
        }
    }
}

// A platform that fails an open but leaves a handle behind, here one the host holds open:
// the host gets 0 from GetSubKey, and the operations close nothing they did not open.
TEST_F(Operations, HandleLeftBehindByAFailedOpenIsNeitherReturnedNorClosed) {
    put_text("app", "v", "abc");
    put_text("hosts", "mine", "still open");
    native::RegistryKey hosts_key;
    ASSERT_EQ(hosts_key.open(HKEY_CURRENT_USER, path("hosts")), ERROR_SUCCESS);
    const platform::Key left_behind = test_support::from_hkey(hosts_key.get());

    const struct {
        const char* what;
        Operation operation;
        std::function<bool(const FaultInjector&)> call;  // true when the result is the failure's
    } cases[] = {
        {"GetSubKey's open", Operation::kOpenKey,
         [&](const FaultInjector& through) {
             return registry::open_subkey(through.backend(), user(), path("app").c_str()) == 0;
         }},
        {"the read's open", Operation::kOpenKey,
         [&](const FaultInjector& through) {
             return read(through, registry::system_memory(), "app", "v").empty();
         }},
        {"the write's create", Operation::kCreateKey,
         [&](const FaultInjector& through) { return !write(through, "app", "w", "x"); }},
    };
    for (const auto& c : cases) {
        FaultInjector careless(platform::system_registry());
        reads_by(careless, ReadPath::kSequence);
        careless.fail_open_leaving_handle(c.operation, 1, kAccessDenied, left_behind);
        EXPECT_TRUE(c.call(careless)) << c.what;
        EXPECT_EQ(careless.foreign_closes(), 0) << c.what << " closed the handle left behind";
        EXPECT_EQ(careless.calls(Operation::kCloseKey), 0) << c.what;
    }
    std::vector<std::uint8_t> still;
    EXPECT_EQ(hosts_key.query("mine", &still), ERROR_SUCCESS) << "the host's own key was closed";
}

// Memory that counts its blocks, and can be made to refuse.
struct CountedMemory {
    static inline int allocations = 0;
    static inline int live = 0;
    static inline bool refuse = false;
    static void* allocate(std::size_t size) {
        if (refuse) return nullptr;
        ++allocations;
        ++live;
        return std::malloc(size);
    }
    static void release(void* block) {
        --live;
        std::free(block);
    }
    static constexpr registry::Memory kTable{allocate, release};
};

// The result text is written again into the block it holds when the new text fits, so that a
// warm read allocates nothing; one large text must not leave its block held by the small
// ones after it, and a text assigned a part of itself must come out whole.
TEST(ResultTextBlock, IsUsedAgainForTextsLikeTheLastAndLetGoAfterALargeOne) {
    CountedMemory::allocations = CountedMemory::live = 0;
    CountedMemory::refuse = false;
    const std::string large(100000, 'L');
    const struct {
        std::string text;
        bool refuse;
        int new_blocks;
        const char* expected;  // null: text itself
    } steps[] = {
        {"abc", false, 1, nullptr},
        {"abcdefgh", false, 0, nullptr},
        {"", false, 0, nullptr},
        {std::string(60, 'm'), false, 0, nullptr},
        {large, false, 1, nullptr},
        {large.substr(1), false, 0, nullptr},
        {"small after large", false, 1, nullptr},
        {std::string(5000, 'x'), true, 0, ""},
        {"after a refusal", false, 1, nullptr},
    };
    {
        registry::Text text(CountedMemory::kTable);
        for (const auto& step : steps) {
            const int before = CountedMemory::allocations;
            CountedMemory::refuse = step.refuse;
            EXPECT_EQ(text.assign(step.text.data(), step.text.size()), !step.refuse);
            CountedMemory::refuse = false;
            EXPECT_EQ(text.c_str(), std::string(step.expected ? step.expected : step.text))
                << step.text.size() << " bytes";
            EXPECT_EQ(CountedMemory::allocations - before, step.new_blocks)
                << step.text.size() << " bytes";
            EXPECT_LE(CountedMemory::live, 1) << "a block was kept beside the text's own";
        }
        // A part of itself, in its own block.
        text.assign(text.c_str() + 6, 3);
        EXPECT_STREQ(text.c_str(), "a r");
    }
    EXPECT_EQ(CountedMemory::live, 0);
}

}  // namespace
}  // namespace quorvel
