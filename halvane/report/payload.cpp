#include "halvane/report/payload.hpp"

namespace halvane {

AnyCodable AnyCodable::decode(const nlohmann::json& j) {
    // Tried in order: null, flag, integer, double, text, list, map.
    AnyCodable out;
    if (j.is_boolean()) {
        out.value = j.get<bool>();
    } else if (j.is_number_integer()) {
        if (j.is_number_unsigned() &&
            j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            out.value = j.get<double>();
        } else {
            out.value = j.get<std::int64_t>();
        }
    } else if (j.is_number_float()) {
        out.value = j.get<double>();
    } else if (j.is_string()) {
        out.value = j.get<std::string>();
    } else if (j.is_array()) {
        List list;
        list.reserve(j.size());
        for (const auto& item : j)
            list.push_back(decode(item));
        out.value = std::move(list);
    } else if (j.is_object()) {
        Map map;
        for (const auto& [k, v] : j.items())
            map.emplace(k, decode(v));
        out.value = std::move(map);
    }
    return out;
}

nlohmann::json AnyCodable::toJson() const {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, List>) {
                nlohmann::json out = nlohmann::json::array();
                for (const auto& item : v)
                    out.push_back(item.toJson());
                return out;
            } else if constexpr (std::is_same_v<T, Map>) {
                nlohmann::json out = nlohmann::json::object();
                for (const auto& [k, item] : v)
                    out[k] = item.toJson();
                return out;
            } else {
                return json_detail::encodeValue(v);
            }
        },
        value);
}

}  // namespace halvane
