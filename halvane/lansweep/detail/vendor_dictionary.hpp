#pragma once
// MAC vendor names by the first three octets, keyed "AA-BB-CC". Read from an XML property list
// (a dictionary of such keys to names) or from the IEEE MA-L registry in CSV form as Debian's
// ieee-data ships it (/usr/share/ieee-data/oui.csv).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/base/expected.hpp"

namespace halvane {

// One key and its name in a dictionary's text. The registry names some 30 000 vendors: keys and
// names share one block of text and the entries, sorted by key, point into it, instead of two
// allocations per entry.
struct VendorEntry {
    std::uint32_t key = 0;
    std::uint32_t keySize = 0;
    std::uint32_t name = 0;
    std::uint32_t nameSize = kNoName;
    static constexpr std::uint32_t kNoName = 0xFFFFFFFF;  // a value that is not a name
};

// A dictionary parsed at build time and compiled in (detail/oui_table.hpp), with the size and
// modification time of the file it was parsed from.
struct VendorTable {
    std::string_view source;
    std::uint64_t sourceSize = 0;
    std::int64_t sourceModifiedNs = 0;
    std::string_view text;
    std::span<const VendorEntry> entries;
};

class VendorDictionary {
  public:
    // The format is told by the content: a property list starts with "<", anything else is CSV,
    // which is read in pieces rather than held whole.
    static Expected<VendorDictionary, std::string> load(const std::string& path);
    static Expected<VendorDictionary, std::string> fromPropertyList(std::string_view xml);
    static Expected<VendorDictionary, std::string> fromOuiCsv(std::string_view csv);
    // Over the table's constant storage, not a copy of it.
    static VendorDictionary fromTable(const VendorTable& table);

    // The vendor for a key such as "AA-BB-CC"; none when absent or stored without a name.
    std::optional<std::string> vendorForKey(std::string_view key) const;
    std::size_t size() const { return entries().size(); }
    bool fromBuiltInTable() const { return table_ != nullptr; }

    // The storage itself, which the table generator writes out.
    std::string_view text() const { return table_ ? table_->text : std::string_view(text_); }
    std::span<const VendorEntry> entries() const {
        return table_ ? table_->entries : std::span<const VendorEntry>(entries_);
    }

    class Builder;

  private:
    using Entry = VendorEntry;
    static constexpr std::uint32_t kNoName = VendorEntry::kNoName;

    std::string_view keyOf(const Entry& e) const { return {text().data() + e.key, e.keySize}; }

    std::string text_;
    std::vector<Entry> entries_;
    const VendorTable* table_ = nullptr;  // set: text and entries are the table's
};

}  // namespace halvane
