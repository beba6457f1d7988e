#include "halvane/report/json_fields.hpp"

#include <charconv>
#include <cstdlib>

namespace halvane::json_detail {

double shortestDouble(float value) {
    // The shortest text that reads back as the same float, read again as a double.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc())
        return static_cast<double>(value);
    *end = '\0';
    return std::strtod(buffer, nullptr);
}

namespace {

std::optional<std::int64_t> parseDecimal(const std::string& text) {
    // Optional sign, digits only: "+12" and "-3" parse, " 1" and "1.0" do not.
    std::string_view s(text);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty())
        return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (ec != std::errc() || ptr != s.data() + s.size())
        return std::nullopt;
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > max + 1)
            return std::nullopt;
        return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > max)
        return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<std::int64_t> flexibleInt(const json& j) {
    if (j.is_number_integer()) {
        if (j.is_number_unsigned()) {
            auto u = j.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::nullopt;
            }
        }
        return j.get<std::int64_t>();
    }
    if (j.is_string())
        return parseDecimal(j.get<std::string>());
    if (j.is_number_float()) {
        // Truncated toward zero; out of range or not finite has no value (never a crash).
        double d = j.get<double>();
        if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(std::trunc(d));
    }
    return std::nullopt;
}

std::vector<std::int64_t> decodeLenientIntegers(const json& j, const std::string& key) {
    if (!j.is_array())
        fail(key, "a list");
    std::vector<std::int64_t> out;
    for (const auto& item : j) {
        if (auto v = flexibleInt(item))
            out.push_back(*v);
    }
    return out;
}

}  // namespace halvane::json_detail
