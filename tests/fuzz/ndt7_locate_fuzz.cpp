// Any bytes as a Locate answer and as a URL from it: targets whose URLs parse, or an error that
// says why; a parsed URL is safe to put on a request line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvane/device/ndt7_locate.hpp"

namespace {

bool safeOnRequestLine(const std::string& text) {
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return false;
    }
    return true;
}

void checkUrl(std::string_view text) {
    auto url = halvane::parseNdt7Url(text);
    if (!url)
        return;
    if (url->host.empty() || url->port == 0 || url->target.empty() || url->target[0] != '/' ||
        !safeOnRequestLine(url->target) || !safeOnRequestLine(url->hostHeader()))
        __builtin_trap();
    // Adding the client's metadata keeps a URL parseable.
    auto more = halvane::addNdt7QueryParameters(text, {{"client_name", "halvane"}});
    if (!halvane::parseNdt7Url(more))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    checkUrl(text);
    for (auto scheme : {halvane::Ndt7Scheme::wss, halvane::Ndt7Scheme::ws}) {
        auto targets = halvane::parseNdt7LocateResponse(text, scheme);
        if (!targets) {
            if (targets.error().empty())
                __builtin_trap();
            continue;
        }
        if (targets.value().empty())
            __builtin_trap();
        for (const auto& t : targets.value()) {
            if (!halvane::parseNdt7Url(t.downloadUrl) || !halvane::parseNdt7Url(t.uploadUrl))
                __builtin_trap();
        }
    }
    return 0;
}
