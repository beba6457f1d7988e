#pragma once
// The C++ source of a built-in vendor table (see halvane/lansweep/detail/oui_table.hpp): the
// dictionary's text and entries as constants, and a function that returns them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/lansweep/detail/vendor_dictionary.hpp"

namespace halvane {

struct OuiTableOrigin {
    std::string path;  // the file the dictionary was read from
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
};

// `function` names the `const VendorTable* function()` defined; with no dictionary it returns
// null.
std::string ouiTableSource(const VendorDictionary* dictionary, const OuiTableOrigin& origin,
                           std::string_view function);

// The text of a string literal as ouiTableSource writes it (adjacent quoted pieces, octal
// escapes); none when it is not in that form.
std::optional<std::string> parseOuiTableLiteral(std::string_view literal);

}  // namespace halvane
