#pragma once
// Text helpers for bytes that come from outside: UTF-8 validation and white-space trimming.
#include <string>
#include <string_view>

namespace halvane {

bool isValidUtf8(std::string_view bytes);
// The bytes as valid UTF-8: valid sequences stay, every byte that does not begin one becomes
// U+FFFD. For texts from outside that must go into the JSON record.
std::string toValidUtf8(std::string_view bytes);
// Trims the full Unicode white-space-and-newline set from both ends of UTF-8 text.
std::string trimUnicodeWhitespace(std::string_view text);
// Trims ASCII white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view trimAsciiWhitespace(std::string_view text);

}  // namespace halvane
