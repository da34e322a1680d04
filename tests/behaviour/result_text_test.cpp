// The one result text a thread has: what each GetValueData leaves in it, how long a pointer
// to it holds, and calls whose arguments point into it.
#include <string>

#include "behaviour_fixture.h"

namespace quorvel::behaviour {
namespace {

using ResultText = BehaviourTest;
using NestedCall = BehaviourTest;

TEST_F(ResultText, FailureAfterSuccessEmptiesTheText) {
    put_text(base(), "value", "left over?");
    const struct {
        const char* label;
        std::string path;
        const char* name;
    } failures[] = {{"missing key", below("missing"), "value"},
                    {"missing value", base(), "missing"}};
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.label);
        ASSERT_STREQ(library.GetValueData(user(), base().c_str(), "value"), "left over?");
        const char* text = library.GetValueData(user(), failure.path.c_str(), failure.name);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }
}

TEST_F(ResultText, HoldsUntilTheThreadsNextReadWhichReplacesIt) {
    put_text(base(), "first", "the first text");
    put_text(base(), "second", patterned_text(2000));

    const char* first = library.GetValueData(user(), base().c_str(), "first");
    // The other exports leave the result text alone.
    ASSERT_EQ(library.SetValueData(user(), base().c_str(), "written", "other text"), 1);
    const Key key = library.GetSubKey(user(), base().c_str());
    ASSERT_NE(key, 0u);
    RegCloseKey(to_hkey(key));
    library.GetReservedKey(2);
    EXPECT_STREQ(first, "the first text");

    const char* second = library.GetValueData(user(), base().c_str(), "second");
    EXPECT_EQ(std::string(second), patterned_text(2000));
    const char* again = library.GetValueData(user(), base().c_str(), "first");
    EXPECT_STREQ(again, "the first text");
}

// The previous text is released only after the new read is done with its arguments; a
// library that releases it first reads freed memory here.
TEST_F(NestedCall, PreviousTextAsKeyPath) {
    put_text(base(), "where", below("target"));
    put_text(below("target"), "value", patterned_text(3000));
    const char* path = library.GetValueData(user(), base().c_str(), "where");
    ASSERT_EQ(std::string(path), below("target"));
    EXPECT_EQ(std::string(library.GetValueData(user(), path, "value")), patterned_text(3000));
}

TEST_F(NestedCall, PreviousTextAsValueName) {
    put_text(base(), "which", patterned_text(1500));
    put(base(), patterned_text(1500).c_str(), REG_SZ, text_bytes("found by a long name"));
    const char* name = library.GetValueData(user(), base().c_str(), "which");
    ASSERT_EQ(std::string(name), patterned_text(1500));
    EXPECT_STREQ(library.GetValueData(user(), base().c_str(), name), "found by a long name");
}

TEST_F(NestedCall, PreviousTextAsKeyPathAndValueNameAtOnce) {
    const std::string relative = base().substr(std::string("Software\\").size());
    put_text(base(), "self", relative);
    put_text(base(), relative.c_str(), "same text twice");
    const Key key = library.GetSubKey(user(), "Software");
    ASSERT_NE(key, 0u);
    const char* text = library.GetValueData(key, relative.c_str(), "self");
    ASSERT_EQ(std::string(text), relative);
    EXPECT_STREQ(library.GetValueData(key, text, text), "same text twice");
    RegCloseKey(to_hkey(key));
}

TEST_F(NestedCall, PreviousTextPassedToSetValueDataStaysValid) {
    const std::string target = below("nested");
    put_text(base(), "source", target);
    const char* text = library.GetValueData(user(), base().c_str(), "source");
    ASSERT_EQ(std::string(text), target);

    // As key path, value name and data, all in one call.
    EXPECT_EQ(library.SetValueData(user(), text, text, text), 1);
    EXPECT_EQ(std::string(text), target);
    const StoredValue value = stored(target, target.c_str());
    EXPECT_EQ(value.status, ERROR_SUCCESS);
    EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value.bytes, text_bytes(target));
}

}  // namespace
}  // namespace quorvel::behaviour
