#include "halvane/lansweep/detail/vendor_dictionary.hpp"

#include <malloc.h>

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

// The first comma, quote or line end at or after `pos`, else the end. A plain loop: the
// standard find_first_of calls memchr once per byte, which was a tenth of loading the registry.
std::size_t nextDelimiter(std::string_view in, std::size_t pos) {
    for (; pos < in.size(); ++pos) {
        char c = in[pos];
        if (c == ',' || c == '"' || c == '\r' || c == '\n')
            break;
    }
    return pos;
}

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
        std::size_t stop = nextDelimiter(in, pos);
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

// Where whole records end in text that grows at its back and is used up from its front, which
// always starts a record. A line end outside quotes ends one (each quote opens or closes a quoted
// part; a doubled one inside does both). Each byte is looked at once.
class RecordEnds {
  public:
    // One past the last whole record's line end in `text`; 0 when there is none yet.
    std::size_t scan(std::string_view text) {
        std::size_t end = 0;
        for (; scanned_ < text.size(); ++scanned_) {
            if (text[scanned_] == '"')
                quoted_ = !quoted_;
            else if (text[scanned_] == '\n' && !quoted_)
                end = scanned_ + 1;
        }
        return end;
    }
    // The first `n` bytes, whole records, were taken away.
    void used(std::size_t n) { scanned_ -= n; }

  private:
    std::size_t scanned_ = 0;
    bool quoted_ = false;
};

}  // namespace

// Entries in reading order; build() sorts them by key and keeps one of each.
class VendorDictionary::Builder {
  public:
    enum class Repeated { firstStands, lastStands };

    void add(std::string_view key, std::optional<std::string_view> name) {
        Entry e;
        e.key = append(key);
        e.keySize = static_cast<std::uint32_t>(key.size());
        if (name) {
            e.name = append(*name);
            e.nameSize = static_cast<std::uint32_t>(name->size());
        }
        entries_.push_back(e);
    }
    bool empty() const { return entries_.empty(); }

    VendorDictionary build(Repeated repeated) && {
        VendorDictionary d;
        d.text_ = std::move(text_);
        d.entries_ = std::move(entries_);
        auto& entries = d.entries_;
        std::stable_sort(entries.begin(), entries.end(),
                         [&d](const Entry& a, const Entry& b) { return d.keyOf(a) < d.keyOf(b); });
        auto out = entries.begin();
        for (auto it = entries.begin(); it != entries.end();) {
            auto run = std::find_if(it, entries.end(),
                                    [&](const Entry& e) { return d.keyOf(e) != d.keyOf(*it); });
            *out++ = repeated == Repeated::firstStands ? *it : *(run - 1);
            it = run;
        }
        entries.erase(out, entries.end());
        entries.shrink_to_fit();
        d.text_.shrink_to_fit();
        return d;
    }

  private:
    // Inputs are bounded (kMaxFileSize), so offsets fit 32 bits.
    std::uint32_t append(std::string_view s) {
        auto at = static_cast<std::uint32_t>(text_.size());
        text_.append(s);
        return at;
    }

    std::string text_;
    std::vector<Entry> entries_;
};

namespace {

// The IEEE registry, fed whole records in order.
class OuiCsvReader {
  public:
    void read(std::string_view records) {
        std::size_t pos = 0;
        while (nextRecord(records, pos, fields_))
            take();
    }

    Expected<VendorDictionary, std::string> finish() && {
        if (builder_.empty())
            return unexpected(std::string("vendor dictionary: no MA-L entries in the CSV"));
        // The registry lists a few assignments twice; the first entry stands.
        return std::move(builder_).build(VendorDictionary::Builder::Repeated::firstStands);
    }

  private:
    void take() {
        if (first_) {
            first_ = false;
            if (auto header = columnsFromHeader(fields_)) {
                columns_ = *header;
                return;
            }
        }
        if (fields_.count <= std::max(columns_.assignment, columns_.name))
            return;
        // Only the 24-bit assignments (MA-L) name a vendor by three octets.
        if (columns_.registry && *columns_.registry < fields_.count) {
            std::string_view registry = trim(fields_[*columns_.registry]);
            if (!registry.empty() && registry != "MA-L")
                return;
        }
        auto key = keyFromAssignment(fields_[columns_.assignment]);
        if (!key)
            return;
        std::string_view name = trim(fields_[columns_.name]);
        builder_.add(*key, name.empty() ? std::nullopt : std::optional<std::string_view>(name));
    }

    Record fields_;
    Columns columns_{std::size_t{0}, 1, 2};
    bool first_ = true;
    VendorDictionary::Builder builder_;
};

// A file read piece by piece onto the back of a buffer, at most kMaxFileSize in all.
class FilePieces {
  public:
    explicit FilePieces(std::string path)
        : path_(std::move(path)), file_(std::fopen(path_.c_str(), "rb")) {}
    bool opened() const { return file_ != nullptr; }
    bool more() const { return more_; }

    // Appends the next piece to `buffer` (none at the end); the error when reading failed.
    std::optional<std::string> next(std::string& buffer) {
        std::array<char, 1 << 16> chunk;
        std::size_t n = std::fread(chunk.data(), 1, chunk.size(), file_.get());
        if (n == 0) {
            more_ = false;
            if (std::ferror(file_.get()))
                return "vendor dictionary: cannot read " + path_;
            return std::nullopt;
        }
        total_ += n;
        if (total_ > static_cast<std::size_t>(kMaxFileSize))
            return "vendor dictionary: " + path_ + " is too large";
        buffer.append(chunk.data(), n);
        return std::nullopt;
    }

  private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::string path_;
    std::unique_ptr<std::FILE, Closer> file_;
    std::size_t total_ = 0;
    bool more_ = true;
};

bool onlyBlank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), isBlank);
}

}  // namespace

Expected<VendorDictionary, std::string> VendorDictionary::fromOuiCsv(std::string_view csv) {
    if (csv.size() > static_cast<std::size_t>(kMaxFileSize))
        return unexpected(std::string("vendor dictionary: the CSV is too large"));
    OuiCsvReader reader;
    reader.read(withoutByteOrderMark(csv));
    return std::move(reader).finish();
}

Expected<VendorDictionary, std::string> VendorDictionary::fromPropertyList(std::string_view xml) {
    if (xml.size() > static_cast<std::size_t>(kMaxFileSize))
        return unexpected(std::string("vendor dictionary: the property list is too large"));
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

    Builder builder;
    for (pugi::xml_node node = dict.first_child(); node; node = node.next_sibling()) {
        if (node.type() != pugi::node_element || std::string_view(node.name()) != "key")
            continue;
        pugi::xml_node value = node.next_sibling();
        while (value && value.type() != pugi::node_element)
            value = value.next_sibling();
        if (!value)
            break;
        std::optional<std::string_view> vendor;
        if (std::string_view(value.name()) == "string")
            vendor = value.text().as_string();
        builder.add(node.text().as_string(), vendor);
        node = value;
    }
    // A dictionary keeps the last value of a repeated key.
    return std::move(builder).build(Builder::Repeated::lastStands);
}

Expected<VendorDictionary, std::string> VendorDictionary::load(const std::string& path) {
    FilePieces file(path);
    if (!file.opened())
        return unexpected("vendor dictionary: cannot open " + path);
    std::string buffer;
    // Enough of the start to tell the format.
    while (file.more() && onlyBlank(withoutByteOrderMark(buffer))) {
        if (auto error = file.next(buffer))
            return unexpected(*error);
    }
    std::string_view start = withoutByteOrderMark(buffer);
    if (start.substr(0, 8) == "bplist00")
        return unexpected("vendor dictionary: binary property lists are not supported: " + path);
    if (!onlyBlank(start) && trim(start).front() == '<') {
        while (file.more()) {
            if (auto error = file.next(buffer))
                return unexpected(*error);
        }
        return fromPropertyList(withoutByteOrderMark(buffer));
    }

    // The registry is some 3 MB: read it piece by piece, whole records at a time.
    buffer.erase(0, buffer.size() - start.size());
    OuiCsvReader reader;
    RecordEnds ends;
    while (file.more()) {
        if (std::size_t end = ends.scan(buffer); end > 0) {
            reader.read(std::string_view(buffer).substr(0, end));
            buffer.erase(0, end);
            ends.used(end);
        }
        if (auto error = file.next(buffer))
            return unexpected(*error);
    }
    reader.read(buffer);
    auto dictionary = std::move(reader).finish();
    // Building it grew and then dropped several megabytes of scratch (the text as it grew, the
    // sort's buffer); hand those pages back now rather than keep them for the rest of the scan.
    malloc_trim(0);
    return dictionary;
}

VendorDictionary VendorDictionary::fromTable(const VendorTable& table) {
    VendorDictionary d;
    d.table_ = &table;
    return d;
}

std::optional<std::string> VendorDictionary::vendorForKey(std::string_view key) const {
    auto all = entries();
    auto it = std::lower_bound(all.begin(), all.end(), key,
                               [this](const Entry& e, std::string_view k) { return keyOf(e) < k; });
    if (it == all.end() || keyOf(*it) != key || it->nameSize == kNoName)
        return std::nullopt;
    return std::string(text().data() + it->name, it->nameSize);
}

}  // namespace halvane
