// Any bytes as a record file: decode, analyse, encode. Never a crash, and the payload the
// analysis makes always decodes with the payload decoder and encodes back to the same JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analysis/analyse.hpp"
#include "analysis/record_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = halvane::analysis::decodeRecord(text);
    if (!record)
        return 0;
    std::string json = halvane::analysis::analyse(*record).toJson().dump();
    auto decoded = halvane::HLVReportPayload::fromJson(json);
    if (!decoded || decoded->toJson().dump() != json)
        __builtin_trap();
    return 0;
}
