#include "analysis/record_input.hpp"

#include <nlohmann/json.hpp>

namespace halvane::analysis {

namespace {

RecordError notRecord(std::string message) {
    return {RecordError::Kind::notRecord, std::move(message)};
}

}  // namespace

Expected<Report, RecordError> decodeRecord(std::string_view text) {
    auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded())
        return unexpected(RecordError{RecordError::Kind::notJson, "not JSON"});
    if (!doc.is_object())
        return unexpected(notRecord("not a record: expected a JSON object"));
    for (const char* key : {"start", "duration"}) {
        if (!doc.contains(key))
            return unexpected(notRecord(std::string("not a record: no \"") + key + "\" key"));
    }
    try {
        return json_detail::decodeValue<Report>(doc, "");
    } catch (const JsonDecodeError& e) {
        return unexpected(notRecord("not a record: " + e.message));
    } catch (const nlohmann::json::exception& e) {
        return unexpected(notRecord(std::string("not a record: ") + e.what()));
    }
}

}  // namespace halvane::analysis
