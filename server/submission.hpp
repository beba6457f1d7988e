#pragma once
// What a submitted body must be before it is analysed and stored: UTF-8, one JSON object, and a
// record as the library writes it. Pure functions of bytes; the reason is one line for the 400.
#include <string>
#include <string_view>

#include "halvane/base/expected.hpp"
#include "halvane/report/report.hpp"

namespace halvane::server {

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

Expected<Report, std::string> checkSubmission(std::string_view body);

}  // namespace halvane::server
