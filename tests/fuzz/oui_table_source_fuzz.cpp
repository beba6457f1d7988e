// The vendor table generator on arbitrary registry bytes: the source it writes holds only
// printable ASCII, and its literal reads back as the dictionary's text, its entries one a line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvane/lansweep/detail/vendor_dictionary.hpp"
#include "tools/oui_table_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view csv(reinterpret_cast<const char*>(data), size);
    auto dictionary = halvane::VendorDictionary::fromOuiCsv(csv);
    if (!dictionary)
        return 0;
    std::string source = halvane::ouiTableSource(&*dictionary, {"fuzz.csv", size, 1}, "table");
    for (char c : source) {
        if (c != '\n' && (c < 0x20 || c > 0x7E))
            __builtin_trap();
    }
    const std::string_view open = "constexpr char kText[] =\n";
    const std::string_view close = ";\n\nconstexpr VendorEntry kEntries[] = {\n";
    auto begin = source.find(open);
    auto end = source.find(close);
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        __builtin_trap();
    begin += open.size();
    auto text = halvane::parseOuiTableLiteral(std::string_view(source).substr(begin, end - begin));
    if (!text || *text != dictionary->text())
        __builtin_trap();
    auto entriesEnd = source.find("};\n", end);
    if (entriesEnd == std::string::npos)
        __builtin_trap();
    std::string_view entries =
        std::string_view(source).substr(end + close.size(), entriesEnd - end - close.size());
    std::size_t lines = 0;
    for (char c : entries)
        lines += c == '\n';
    if (lines != dictionary->size())
        __builtin_trap();
    return 0;
}
