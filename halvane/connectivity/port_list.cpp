#include "halvane/connectivity/detail/port_list.hpp"

#include <nlohmann/json.hpp>

namespace halvane {
namespace {

std::string textOrEmpty(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

}  // namespace

Expected<std::vector<PortListEntry>, std::string> parsePortList(std::string_view json) {
    auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return unexpected(std::string("the port list is not valid JSON"));
    if (!doc.is_array())
        return unexpected(std::string("the port list is not an array"));
    std::vector<PortListEntry> entries;
    entries.reserve(doc.size());
    for (const auto& item : doc) {
        if (!item.is_object())
            return unexpected(std::string("the port list holds an entry that is not an object"));
        entries.push_back({textOrEmpty(item, "port"), textOrEmpty(item, "port_type"),
                           textOrEmpty(item, "description")});
    }
    return entries;
}

}  // namespace halvane
