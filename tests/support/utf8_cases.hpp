#pragma once
// Texts from outside that are not valid UTF-8, each with the valid text it must become (every
// byte that does not begin a valid sequence is one U+FFFD). Shared by the tests of every place
// where outside text enters the record.
#include <string>
#include <vector>

namespace halvane::test {

struct Utf8Case {
    const char* why;
    std::string bytes;
    std::string valid;
};

inline const std::vector<Utf8Case>& utf8Cases() {
    static const std::vector<Utf8Case> cases = {
        {"Latin-1",
         "Espa\xF1"
         "a",
         "Espa\uFFFD"
         "a"},
        {"valid stays",
         "Espa\xC3\xB1"
         "a \xE2\x82\xAC",
         "Espa\xC3\xB1"
         "a \xE2\x82\xAC"},
        {"cut short at the end", "ab\xE2\x82", "ab\uFFFD\uFFFD"},
        {"overlong", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"stray continuation", "ok\x80", "ok\uFFFD"},
        {"0xFF", "\xFF", "\uFFFD"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    return cases;
}

}  // namespace halvane::test
