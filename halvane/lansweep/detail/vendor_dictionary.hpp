#pragma once
// MAC vendor names by the first three octets, keyed "AA-BB-CC". Read from an XML property list
// (a dictionary of such keys to names) or from the IEEE MA-L registry in CSV form as Debian's
// ieee-data ships it (/usr/share/ieee-data/oui.csv).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/base/expected.hpp"

namespace halvane {

class VendorDictionary {
  public:
    // The format is told by the content: a property list starts with "<", anything else is CSV,
    // which is read in pieces rather than held whole.
    static Expected<VendorDictionary, std::string> load(const std::string& path);
    static Expected<VendorDictionary, std::string> fromPropertyList(std::string_view xml);
    static Expected<VendorDictionary, std::string> fromOuiCsv(std::string_view csv);

    // The vendor for a key such as "AA-BB-CC"; none when absent or stored without a name.
    std::optional<std::string> vendorForKey(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }

    class Builder;

  private:
    // The registry names some 30 000 vendors: keys and names share one block of text and the
    // entries, sorted by key, point into it, instead of two allocations per entry.
    struct Entry {
        std::uint32_t key = 0;
        std::uint32_t keySize = 0;
        std::uint32_t name = 0;
        std::uint32_t nameSize = kNoName;
    };
    static constexpr std::uint32_t kNoName = 0xFFFFFFFF;  // a value that is not a name

    std::string_view keyOf(const Entry& e) const { return {text_.data() + e.key, e.keySize}; }

    std::string text_;
    std::vector<Entry> entries_;
};

}  // namespace halvane
