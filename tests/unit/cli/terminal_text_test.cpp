// What the commands print of text from outside: nothing in it may steer the terminal.
#include "cli/terminal_text.hpp"

#include <gtest/gtest.h>

using halvane::cli::terminalText;

TEST(TerminalText, ControlsAndBrokenUtf8AreShownEscapedAndEverythingElsePasses) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Living Room TV", "Living Room TV"},
        {"Garage Pi \xE2\x80\x93 B\xC3\xBCro", "Garage Pi \xE2\x80\x93 B\xC3\xBCro"},  // – ü
        {"\xF0\x9F\x93\xBA TV", "\xF0\x9F\x93\xBA TV"},                                // 📺
        {"\x1B]0;owned\x07", "\\x1B]0;owned\\x07"},             // set the title
        {"\x1B[2J\x1B[H", "\\x1B[2J\\x1B[H"},                   // clear the screen
        {"a\tb\r\nFake: line", "a\\x09b\\x0D\\x0AFake: line"},  // columns and lines
        {"del\x7F", "del\\x7F"},
        {"c1 \xC2\x9B"
         "31m",
         "c1 \\xC2\\x9B31m"},                         // CSI as a C1 character
        {"bad \xFF\xC3", "bad \\xFF\\xC3"},           // not UTF-8, cut short
        {"over \xC0\xAF", "over \\xC0\\xAF"},         // an overlong '/'
        {"sur \xED\xA0\x80", "sur \\xED\\xA0\\x80"},  // a surrogate
        {"abc\xE2\x80\xAE"
         "cba",
         "abc\\u{202E}cba"},  // right-to-left override
        {std::string("nul\0x", 5), "nul\\x00x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(terminalText(c.in), c.out);
    }
}

// A log entry of the library may span lines; what is inside each line is escaped all the same.
TEST(TerminalText, ALogEntryKeepsItsLinesAndNothingElse) {
    EXPECT_EQ(halvane::cli::terminalLines("Router UPNP\nTest Done\nduration: 0.00s"),
              "Router UPNP\nTest Done\nduration: 0.00s");
    EXPECT_EQ(halvane::cli::terminalLines("name: \x1b]0;owned\x07\nnext"),
              "name: \\x1B]0;owned\\x07\nnext");
    EXPECT_EQ(halvane::cli::terminalLines("ends\n"), "ends\n");
    EXPECT_EQ(terminalText("one\ntwo"), "one\\x0Atwo");
}
