#include "halvane/lansweep/detail/vendor_dictionary.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <pugixml.hpp>
#include <vector>

namespace halvane {
namespace {

// Larger than any registry the IEEE publishes by a wide margin; a bigger file is not one.
constexpr long kMaxFileSize = 64L * 1024 * 1024;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view withoutByteOrderMark(std::string_view s) {
    if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF")
        s.remove_prefix(3);
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "F4BD9E" (the registry's assignment) as the key "F4-BD-9E".
std::optional<std::string> keyFromAssignment(std::string_view assignment) {
    assignment = trim(assignment);
    if (assignment.size() != 6)
        return std::nullopt;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string key;
    key.reserve(8);
    for (std::size_t i = 0; i < 6; ++i) {
        int v = hexValue(assignment[i]);
        if (v < 0)
            return std::nullopt;
        if (i > 0 && i % 2 == 0)
            key.push_back('-');
        key.push_back(kDigits[v]);
    }
    return key;
}

// The fields of one CSV record. Strings are reused from record to record.
struct Record {
    std::vector<std::string> fields;
    std::size_t count = 0;

    std::string& add() {
        if (count == fields.size())
            fields.emplace_back();
        std::string& field = fields[count++];
        field.clear();
        return field;
    }
    std::string_view operator[](std::size_t i) const { return fields[i]; }
};

// One CSV record (RFC 4180: quoted fields may hold commas, line breaks and doubled quotes).
// Lenient where the registry is not: a stray quote starts quoting, an unclosed one runs to the
// end. False when the input is used up.
bool nextRecord(std::string_view in, std::size_t& pos, Record& record) {
    if (pos >= in.size())
        return false;
    record.count = 0;
    std::string* field = &record.add();
    while (pos < in.size()) {
        // Plain characters up to the next delimiter go in at once.
        std::size_t stop = in.find_first_of(",\"\r\n", pos);
        if (stop == std::string_view::npos)
            stop = in.size();
        field->append(in.data() + pos, stop - pos);
        pos = stop;
        if (pos == in.size())
            break;
        char c = in[pos++];
        if (c == ',') {
            field = &record.add();
        } else if (c == '"') {
            while (pos < in.size()) {
                std::size_t quote = in.find('"', pos);
                if (quote == std::string_view::npos)
                    quote = in.size();
                field->append(in.data() + pos, quote - pos);
                pos = quote == in.size() ? quote : quote + 1;
                if (pos < in.size() && in[pos] == '"') {
                    field->push_back('"');
                    ++pos;
                } else {
                    break;
                }
            }
        } else {
            if (c == '\r' && pos < in.size() && in[pos] == '\n')
                ++pos;
            break;
        }
    }
    return true;
}

struct Columns {
    std::optional<std::size_t> registry;
    std::size_t assignment = 1;
    std::size_t name = 2;
};

// The registry's header names its columns; without one the IEEE order is assumed.
std::optional<Columns> columnsFromHeader(const Record& fields) {
    Columns columns;
    bool hasAssignment = false;
    bool hasName = false;
    for (std::size_t i = 0; i < fields.count; ++i) {
        std::string_view name = trim(fields[i]);
        if (name == "Registry") {
            columns.registry = i;
        } else if (name == "Assignment") {
            columns.assignment = i;
            hasAssignment = true;
        } else if (name == "Organization Name") {
            columns.name = i;
            hasName = true;
        }
    }
    if (!hasAssignment || !hasName)
        return std::nullopt;
    return columns;
}

}  // namespace

Expected<VendorDictionary, std::string> VendorDictionary::fromOuiCsv(std::string_view csv) {
    csv = withoutByteOrderMark(csv);
    VendorDictionary dictionary;
    dictionary.entries_.reserve(csv.size() / 100);  // the registry's rows average over 100 bytes
    Record fields;
    std::size_t pos = 0;
    Columns columns{std::size_t{0}, 1, 2};
    bool first = true;
    while (nextRecord(csv, pos, fields)) {
        if (first) {
            first = false;
            if (auto header = columnsFromHeader(fields)) {
                columns = *header;
                continue;
            }
        }
        if (fields.count <= std::max(columns.assignment, columns.name))
            continue;
        // Only the 24-bit assignments (MA-L) name a vendor by three octets.
        if (columns.registry && *columns.registry < fields.count) {
            std::string_view registry = trim(fields[*columns.registry]);
            if (!registry.empty() && registry != "MA-L")
                continue;
        }
        auto key = keyFromAssignment(fields[columns.assignment]);
        if (!key)
            continue;
        std::string_view name = trim(fields[columns.name]);
        std::optional<std::string> vendor;
        if (!name.empty())
            vendor = std::string(name);
        // The registry lists a few assignments twice; the first entry stands.
        dictionary.entries_.try_emplace(std::move(*key), std::move(vendor));
    }
    if (dictionary.entries_.empty())
        return unexpected(std::string("vendor dictionary: no MA-L entries in the CSV"));
    return dictionary;
}

Expected<VendorDictionary, std::string> VendorDictionary::fromPropertyList(std::string_view xml) {
    pugi::xml_document document;
    // pugixml never resolves external entities; the DOCTYPE of a plist is skipped.
    auto parsed = document.load_buffer(xml.data(), xml.size(), pugi::parse_default);
    if (!parsed)
        return unexpected(std::string("vendor dictionary: ") + parsed.description());
    pugi::xml_node dict = document.child("plist").child("dict");
    if (!dict)
        dict = document.child("dict");
    if (!dict)
        return unexpected(std::string("vendor dictionary: no top-level <dict>"));

    VendorDictionary dictionary;
    for (pugi::xml_node node = dict.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element || std::string_view(node.name()) != "key")
            continue;
        pugi::xml_node value = node.next_sibling();
        while (value && value.type() != pugi::node_element)
            value = value.next_sibling();
        if (!value)
            break;
        std::optional<std::string> vendor;
        if (std::string_view(value.name()) == "string")
            vendor = value.text().as_string();
        // A dictionary keeps the last value of a repeated key.
        dictionary.entries_.insert_or_assign(node.text().as_string(), std::move(vendor));
        node = value;
    }
    return dictionary;
}

Expected<VendorDictionary, std::string> VendorDictionary::load(const std::string& path) {
    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return unexpected("vendor dictionary: cannot open " + path);
    std::string content;
    std::array<char, 1 << 16> chunk;
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file.get())) {
        content.append(chunk.data(), n);
        if (content.size() > static_cast<std::size_t>(kMaxFileSize))
            return unexpected("vendor dictionary: " + path + " is too large");
    }
    if (std::ferror(file.get()))
        return unexpected("vendor dictionary: cannot read " + path);

    std::string_view text = withoutByteOrderMark(content);
    if (text.substr(0, 8) == "bplist00")
        return unexpected("vendor dictionary: binary property lists are not supported: " + path);
    std::size_t start = 0;
    while (start < text.size() && isBlank(text[start]))
        ++start;
    if (start < text.size() && text[start] == '<')
        return fromPropertyList(text);
    return fromOuiCsv(text);
}

std::optional<std::string> VendorDictionary::vendorForKey(std::string_view key) const {
    auto it = entries_.find(key);
    if (it == entries_.end())
        return std::nullopt;
    return it->second;
}

}  // namespace halvane
