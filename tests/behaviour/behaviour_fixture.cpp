#include "behaviour_fixture.h"

namespace quorvel::behaviour {

std::string patterned_text(std::size_t length) {
    std::string text(length, ' ');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

void BehaviourTest::SetUp() {
    ASSERT_TRUE(library.loaded()) << "cannot load " << host::kModuleName << " and its exports";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    base_ = std::string("Software\\quorvel-tests\\") + test->test_suite_name() + "." + test->name();
    // Parameterised names carry '/', which is no key separator but reads like one.
    for (char& c : base_) {
        if (c == '/') c = '_';
    }
    remove_key_tree(platform_user(), base_);
}

void BehaviourTest::TearDown() {
    if (library.loaded()) remove_key_tree(platform_user(), base_);
}

}  // namespace quorvel::behaviour
