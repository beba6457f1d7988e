#include "halvane/report/payload.hpp"

namespace halvane {

namespace {

struct TooDeep {};

// Recursion bounded by kMaxDepth: a list or map one level deeper gives up.
AnyCodable decodeAt(const nlohmann::json& j, int depth) {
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
    } else if (j.is_array() || j.is_object()) {
        if (depth >= AnyCodable::kMaxDepth)
            throw TooDeep{};
        if (j.is_array()) {
            AnyCodable::List list;
            list.reserve(j.size());
            for (const auto& item : j)
                list.push_back(decodeAt(item, depth + 1));
            out.value = std::move(list);
        } else {
            AnyCodable::Map map;
            for (const auto& [k, v] : j.items())
                map.emplace(k, decodeAt(v, depth + 1));
            out.value = std::move(map);
        }
    }
    return out;
}

}  // namespace

Expected<AnyCodable, JsonDecodeError> AnyCodable::decode(const nlohmann::json& j) {
    try {
        return decodeAt(j, 0);
    } catch (const TooDeep&) {
        return unexpected(
            JsonDecodeError{"lists and maps nested deeper than " + std::to_string(kMaxDepth)});
    }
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
