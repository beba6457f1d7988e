#include <gtest/gtest.h>

#include "halvane/base/text.hpp"
#include "tests/support/utf8_cases.hpp"

using namespace halvane;

TEST(Text, Utf8ValidationIsStrict) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain", true},
        {"caf\xc3\xa9", true},
        {"\xe2\x82\xac", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"ok\x80", false},            // stray continuation
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, TrimmingTakesUnicodeSpaceFromBothEndsOnly) {
    EXPECT_EQ(trimUnicodeWhitespace(" \t\na b\r\n"), "a b");
    EXPECT_EQ(trimUnicodeWhitespace("\u00a0\u3000x\u2028\u0085"), "x");
    EXPECT_EQ(trimUnicodeWhitespace(" \n "), "");
    EXPECT_EQ(trimUnicodeWhitespace("\xff x \xff"), "\xff x \xff");
    EXPECT_EQ(trimAsciiWhitespace("\r\n 1.2.3.4\r"), "1.2.3.4");
    EXPECT_EQ(trimAsciiWhitespace("\r\n"), "");
}

TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
    for (const auto& c : test::utf8Cases()) {
        std::string repaired = toValidUtf8(c.bytes);
        EXPECT_EQ(repaired, c.valid) << c.why;
        EXPECT_TRUE(isValidUtf8(repaired)) << c.why;
    }
}
