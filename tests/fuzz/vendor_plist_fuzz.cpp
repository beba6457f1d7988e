// The vendor dictionary's property-list reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halvane/lansweep/detail/vendor_dictionary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto dictionary = halvane::VendorDictionary::fromPropertyList(text);
    if (dictionary) {
        auto vendor = dictionary->vendorForKey("AA-BB-CC");
        if (vendor && vendor->size() > size)
            __builtin_trap();  // a name can only come from the input
    }
    return 0;
}
