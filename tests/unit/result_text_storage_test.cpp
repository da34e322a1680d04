// GetValueData when the platform has no per-thread storage to give: the result is still a
// valid pointer to the empty text, never null. The exports are linked here with thread
// storage whose slot the test can refuse, in place of the platform's.
#include <gtest/gtest.h>

#include <string>

#include "exports.h"
#include "platform/fault/fault_thread_storage.h"
#include "result_texts.h"
#include "tests/support/platform_registry.h"

namespace quorvel {
namespace {

namespace storage = platform::fault_thread_storage;

const char* const kPath = "Software\\quorvel-tests\\unit\\ResultTextStorage";

class ResultTextStorage : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(
            test_support::put_value(user(), kPath, "v", REG_SZ, test_support::text_bytes("stored")),
            ERROR_SUCCESS);
    }
    void TearDown() override {
        module::result_texts_close();
        storage::refuse_open(false);
        storage::refuse_set(false);
        test_support::remove_key_tree(user(), kPath);
    }
    static std::uint32_t user() { return test_support::from_hkey(HKEY_CURRENT_USER); }
};

TEST_F(ResultTextStorage, StorageThatCannotBeHadGivesTheEmptyTextNeverNull) {
    const struct {
        const char* what;
        bool refuse_open;
        bool refuse_set;
    } cases[] = {{"no slot at load", true, false}, {"a slot that keeps no value", false, true}};
    for (const auto& c : cases) {
        storage::refuse_open(c.refuse_open);
        storage::refuse_set(c.refuse_set);
        module::result_texts_open();
        const char* text = GetValueData(user(), kPath, "v");
        ASSERT_NE(text, nullptr) << c.what;
        EXPECT_STREQ(text, "") << c.what;
        module::result_texts_close();
    }
}

TEST_F(ResultTextStorage, StorageThatWorksGivesTheValue) {
    module::result_texts_open();
    EXPECT_STREQ(GetValueData(user(), kPath, "v"), "stored");
}

}  // namespace
}  // namespace quorvel
