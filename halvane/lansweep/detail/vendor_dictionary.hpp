#pragma once
// MAC vendor names by the first three octets, keyed "AA-BB-CC". Read from an XML property list
// (a dictionary of such keys to names) or from the IEEE MA-L registry in CSV form as Debian's
// ieee-data ships it (/usr/share/ieee-data/oui.csv).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "halvane/base/expected.hpp"

namespace halvane {

class VendorDictionary {
  public:
    // The format is told by the content: a property list starts with "<", anything else is CSV.
    static Expected<VendorDictionary, std::string> load(const std::string& path);
    static Expected<VendorDictionary, std::string> fromPropertyList(std::string_view xml);
    static Expected<VendorDictionary, std::string> fromOuiCsv(std::string_view csv);

    // The vendor for a key such as "AA-BB-CC"; none when absent or stored without a name.
    std::optional<std::string> vendorForKey(std::string_view key) const;
    std::size_t size() const { return entries_.size(); }

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    // A property-list value that is not a string is kept as "no name" (none).
    std::unordered_map<std::string, std::optional<std::string>, Hash, std::equal_to<>> entries_;
};

}  // namespace halvane
