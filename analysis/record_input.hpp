#pragma once
// A record file's text, as `halvane scan --out` writes it and the backend receives it, decoded
// into a Report, or why it is not one.
#include <string>
#include <string_view>

#include "halvane/base/expected.hpp"
#include "halvane/report/report.hpp"

namespace halvane::analysis {

struct RecordError {
    enum class Kind { notJson, notRecord };
    Kind kind;
    std::string message;  // one line: what is wrong
};

// Not a record: anything but a JSON object, a field of the wrong type, or an object without the
// "start" and "duration" keys that every record carries (an analysed payload, say).
Expected<Report, RecordError> decodeRecord(std::string_view text);

}  // namespace halvane::analysis
