#pragma once
// Text that came from outside (a device's name, an SSID, a UPnP friendlyName, a record read
// from a file) on its way to a terminal.
#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace halvane::cli {

// Keeps the text on its one line and the terminal in its state: C0 and C1 control characters,
// DEL and bytes that are not UTF-8 are shown as \xNN (a C1 character by its two bytes), and the
// invisible bidirectional controls, which can make a line read as another, as \u{NNNN}. Anything
// else, letters of every script included, passes unchanged.
std::string terminalText(std::string_view text);

// The same for a text of several lines of our own (a log entry of the library): each line is
// escaped, the line breaks between them stay.
std::string terminalLines(std::string_view text);

}  // namespace halvane::cli
