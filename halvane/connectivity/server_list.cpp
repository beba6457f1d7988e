#include "halvane/connectivity/detail/server_list.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <pugixml.hpp>

namespace halvane {
namespace {

// Deeper nesting than any real list needs; bounds the recursion on hostile input.
constexpr int kMaxDepth = 64;

bool isBlank(const char* text) {
    for (; *text != 0; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r')
            return false;
    }
    return true;
}

// The character data of a leaf element (<string>, <key>, ...); none when it holds elements.
std::optional<std::string> leafText(const pugi::xml_node& node) {
    std::string text;
    for (auto child : node.children()) {
        switch (child.type()) {
            case pugi::node_pcdata:
            case pugi::node_cdata:
                text += child.value();
                break;
            case pugi::node_comment:
            case pugi::node_pi:
                break;
            default:
                return std::nullopt;
        }
    }
    return text;
}

std::string trim(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool isInteger(const std::string& raw) {
    std::string text = trim(raw);
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    bool hex = text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0;
    if (hex)
        i += 2;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        bool digit =
            (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
        if (!digit)
            return false;
    }
    return true;
}

bool isReal(const std::string& raw) {
    std::string text = trim(raw);
    if (text.empty())
        return false;
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return end != nullptr && *end == 0;
}

// Elements inside a container, in order; blank text and comments are skipped, other text is an
// error (reported as an empty optional).
std::optional<std::vector<pugi::xml_node>> elementChildren(const pugi::xml_node& node) {
    std::vector<pugi::xml_node> out;
    for (auto child : node.children()) {
        switch (child.type()) {
            case pugi::node_element:
                out.push_back(child);
                break;
            case pugi::node_pcdata:
                if (!isBlank(child.value()))
                    return std::nullopt;
                break;
            case pugi::node_comment:
            case pugi::node_pi:
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

// Checks one property-list value and everything below it. Empty result: valid.
std::string validate(const pugi::xml_node& node, int depth) {
    if (depth > kMaxDepth)
        return "nested too deeply";
    std::string name = node.name();
    if (name == "array" || name == "dict") {
        auto children = elementChildren(node);
        if (!children)
            return "text inside <" + name + ">";
        bool dict = name == "dict";
        for (std::size_t i = 0; i < children->size(); ++i) {
            const auto& child = (*children)[i];
            if (dict && i % 2 == 0) {
                if (std::strcmp(child.name(), "key") != 0 || !leafText(child))
                    return "a <dict> entry does not start with a <key>";
                continue;
            }
            auto error = validate(child, depth + 1);
            if (!error.empty())
                return error;
        }
        if (dict && children->size() % 2 != 0)
            return "a <key> without a value";
        return {};
    }
    auto text = leafText(node);
    if (name == "string" || name == "date" || name == "data") {
        return text ? std::string() : "elements inside <" + name + ">";
    }
    if (name == "integer")
        return text && isInteger(*text) ? std::string() : "a malformed <integer>";
    if (name == "real")
        return text && isReal(*text) ? std::string() : "a malformed <real>";
    if (name == "true" || name == "false")
        return text && trim(*text).empty() ? std::string() : "content inside <" + name + ">";
    return "unknown element <" + name + ">";
}

std::string stringValue(const pugi::xml_node& value) {
    if (std::strcmp(value.name(), "string") != 0)
        return {};
    return leafText(value).value_or(std::string());
}

}  // namespace

Expected<std::vector<ServerListEntry>, std::string> parseServerList(std::string_view plist) {
    pugi::xml_document doc;
    // Keep a lone blank string value (" ") as it is written; no DOCTYPE or entity expansion
    // beyond the five predefined ones.
    auto parsed = doc.load_buffer(plist.data(), plist.size(),
                                  pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed)
        return unexpected("the server list is not well-formed XML: " +
                          std::string(parsed.description()));

    auto top = elementChildren(doc);
    if (!top || top->size() != 1 || std::strcmp((*top)[0].name(), "plist") != 0)
        return unexpected(std::string("the server list is not a property list"));
    auto values = elementChildren((*top)[0]);
    if (!values || values->size() != 1)
        return unexpected(std::string("the property list must hold exactly one value"));
    const auto root = (*values)[0];
    if (auto error = validate(root, 0); !error.empty())
        return unexpected("the server list is not a valid property list: " + error);
    if (std::strcmp(root.name(), "array") != 0)
        return unexpected(std::string("the server list is not an array"));

    std::vector<ServerListEntry> entries;
    const auto items = elementChildren(root).value();  // validated above
    for (const auto& item : items) {
        if (std::strcmp(item.name(), "dict") != 0)
            return unexpected(
                std::string("the server list holds an entry that is not a dictionary"));
        ServerListEntry entry;
        const auto fields = elementChildren(item).value();
        for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
            // A repeated key: the later value wins, as in a dictionary built entry by entry.
            auto key = leafText(fields[i]).value_or(std::string());
            if (key == "name")
                entry.name = stringValue(fields[i + 1]);
            else if (key == "url")
                entry.url = stringValue(fields[i + 1]);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace halvane
