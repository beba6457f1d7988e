#pragma once
// Field-list JSON coding for the report records. A record lists its fields once:
//   template <class S, class V> static void fields(S& s, V& v) { v("json_key", s.member); ... }
// and gets decode-if-present / encode-if-present from the visitors below. Decoding errors are
// values at the edge (decodeJson); internally a type mismatch unwinds as a JsonDecodeError.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "halvane/base/expected.hpp"
#include "halvane/base/text.hpp"

namespace halvane {

struct JsonDecodeError {
    std::string message;
};

namespace json_detail {

using nlohmann::json;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

[[noreturn]] inline void fail(const std::string& key, const char* expected) {
    throw JsonDecodeError{"\"" + key + "\": expected " + expected};
}

// JSON integers, and floats holding an exact integer in range (as the platform decoder accepts).
inline std::int64_t decodeInteger(const json& j, const std::string& key) {
    if (j.is_number_integer()) {
        if (j.is_number_unsigned() &&
            j.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(key, "an integer in range");
        }
        return j.get<std::int64_t>();
    }
    if (j.is_number_float()) {
        double d = j.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2233720368547758e18 &&
            d < 9.2233720368547758e18) {
            return static_cast<std::int64_t>(d);
        }
    }
    fail(key, "an integer");
}

template <class T>
T decodeValue(const json& j, const std::string& key);

template <class T>
void decodeRecord(const json& j, T& out, const std::string& key);

template <class T>
T decodeValue(const json& j, const std::string& key) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!j.is_string())
            fail(key, "a text");
        return j.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!j.is_boolean())
            fail(key, "a flag");
        return j.get<bool>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return decodeInteger(j, key);
    } else if constexpr (std::is_same_v<T, double>) {
        if (!j.is_number())
            fail(key, "a number");
        return j.get<double>();
    } else if constexpr (std::is_same_v<T, float>) {
        if (!j.is_number())
            fail(key, "a number");
        return static_cast<float>(j.get<double>());
    } else if constexpr (IsOptional<T>::value) {
        // Inside a list: null is an entry without a value (a probe without answer).
        if (j.is_null())
            return T{};
        return decodeValue<typename T::value_type>(j, key);
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array())
            fail(key, "a list");
        T out;
        out.reserve(j.size());
        for (const auto& item : j)
            out.push_back(decodeValue<typename T::value_type>(item, key));
        return out;
    } else if constexpr (IsMap<T>::value) {
        if (!j.is_object())
            fail(key, "a map");
        T out;
        for (const auto& [k, v] : j.items()) {
            out.emplace(k, decodeValue<typename T::mapped_type>(v, key + "." + k));
        }
        return out;
    } else {
        T out{};
        decodeRecord(j, out, key);
        return out;
    }
}

template <class T>
json encodeValue(const T& value);

// One lenient integer: a JSON integer, a base-10 text, or a fractional number truncated toward
// zero; anything else (or out of range) has no value.
std::optional<std::int64_t> flexibleInt(const json& j);

// Lenient integer lists: each element is an integer, a numeric text, or a fractional number
// (truncated); anything else is dropped. Never fails on the elements.
std::vector<std::int64_t> decodeLenientIntegers(const json& j, const std::string& key);

struct LenientIntegers {
    std::optional<std::vector<std::int64_t>>& field;
};

class Decoder {
  public:
    Decoder(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

    template <class T>
    void operator()(const char* key, std::optional<T>& field) {
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) {
            field.reset();
            return;
        }
        field = decodeValue<T>(*it, path_ + key);
    }
    // Fields that are always present in the record: missing or null keeps the default.
    template <class T, std::enable_if_t<!IsOptional<T>::value, int> = 0>
    void operator()(const char* key, T& field) {
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null())
            return;
        field = decodeValue<T>(*it, path_ + key);
    }
    void operator()(const char* key, LenientIntegers lenient) {
        auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) {
            lenient.field.reset();
            return;
        }
        lenient.field = decodeLenientIntegers(*it, path_ + key);
    }

  private:
    const json& object_;
    std::string path_;
};

template <class T>
void decodeRecord(const json& j, T& out, const std::string& key) {
    if (!j.is_object())
        fail(key, "an object");
    Decoder decoder(j, key.empty() ? std::string() : key + ".");
    T::fields(out, decoder);
}

class Encoder {
  public:
    explicit Encoder(json& object) : object_(object) {}
    template <class T>
    void operator()(const char* key, const std::optional<T>& field) {
        if (field)
            object_[key] = encodeValue(*field);
    }
    template <class T, std::enable_if_t<!IsOptional<T>::value, int> = 0>
    void operator()(const char* key, const T& field) {
        object_[key] = encodeValue(field);
    }
    void operator()(const char* key, LenientIntegers lenient) { (*this)(key, lenient.field); }

  private:
    json& object_;
};

template <class T>
json encodeRecord(const T& value) {
    json out = json::object();
    Encoder encoder(out);
    T::fields(const_cast<T&>(value), encoder);  // the encoder only reads
    return out;
}

// A 32-bit float written as its shortest decimal text (12.35, not 12.350000381469727).
double shortestDouble(float value);

template <class T>
json encodeValue(const T& value) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                  std::is_same_v<T, std::int64_t>) {
        return json(value);
    } else if constexpr (std::is_same_v<T, double>) {
        // JSON has no NaN or infinity; the platform encoder refuses them, we write null.
        return std::isfinite(value) ? json(value) : json(nullptr);
    } else if constexpr (std::is_same_v<T, float>) {
        return std::isfinite(value) ? json(shortestDouble(value)) : json(nullptr);
    } else if constexpr (IsOptional<T>::value) {
        return value ? encodeValue(*value) : json(nullptr);
    } else if constexpr (IsVector<T>::value) {
        json out = json::array();
        for (const auto& item : value)
            out.push_back(encodeValue(item));
        return out;
    } else if constexpr (IsMap<T>::value) {
        json out = json::object();
        for (const auto& [k, v] : value)
            out[k] = encodeValue(v);
        return out;
    } else {
        return value.toJson();
    }
}

// Visits every text of a record, and of the records and lists it holds, and makes it valid UTF-8.
class TextRepair {
  public:
    template <class T>
    void operator()(const char*, T& field) {
        repair(field);
    }
    void operator()(const char*, LenientIntegers) {}

    static void repair(std::string& text) {
        if (!isValidUtf8(text))
            text = toValidUtf8(text);
    }
    template <class T>
    static void repair(T& value) {
        if constexpr (IsOptional<T>::value) {
            if (value)
                repair(*value);
        } else if constexpr (IsVector<T>::value) {
            for (auto& item : value)
                repair(item);
        } else if constexpr (IsMap<T>::value) {
            // Keys are texts too, and a key cannot change in place.
            T repaired;
            for (auto& [k, v] : value) {
                repair(v);
                repaired.emplace(isValidUtf8(k) ? k : toValidUtf8(k), std::move(v));
            }
            value = std::move(repaired);
        } else if constexpr (std::is_arithmetic_v<T>) {
        } else {
            TextRepair visitor;
            T::fields(value, visitor);
        }
    }
};

}  // namespace json_detail

// Makes every text of a record valid UTF-8 (invalid bytes become U+FFFD): texts from resolvers,
// hosts files, devices and applications are bytes, the JSON record needs text.
template <class T>
void repairTexts(T& record) {
    json_detail::TextRepair::repair(record);
}

// Decodes a record from JSON text; errors name the key.
template <class T>
Expected<T, JsonDecodeError> decodeJson(std::string_view text) {
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return unexpected(JsonDecodeError{"the data is not valid JSON"});
    try {
        return json_detail::decodeValue<T>(doc, "");
    } catch (const JsonDecodeError& e) {
        return unexpected(e);
    } catch (const nlohmann::json::exception& e) {
        return unexpected(JsonDecodeError{e.what()});
    }
}

}  // namespace halvane

// Inside a record: the JSON coding derived from its field list.
#define HALVANE_JSON_RECORD(Type)                                                               \
    nlohmann::json toJson() const {                                                             \
        return ::halvane::json_detail::encodeRecord(*this);                                     \
    }                                                                                           \
    static ::halvane::Expected<Type, ::halvane::JsonDecodeError> fromJson(std::string_view t) { \
        return ::halvane::decodeJson<Type>(t);                                                  \
    }
