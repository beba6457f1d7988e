// The vendor dictionary's IEEE registry (CSV) reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/lansweep/detail/vendor_dictionary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto dictionary = halvane::VendorDictionary::fromOuiCsv(text);
    if (dictionary) {
        // Every row holds at least a six-digit assignment and a separator.
        if (dictionary->size() > size / 7 + 1)
            __builtin_trap();
        auto vendor = dictionary->vendorForKey("00-00-00");
        if (vendor && vendor->size() > size)
            __builtin_trap();
    }
    return 0;
}
