// The dns-config answer over arbitrary bytes: every host it yields has the texts it was given
// and scheme "https", and each makes a probe URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "halvane/quality/detail/connection_quality_service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string body(reinterpret_cast<const char*>(data), size);
    auto hosts = halvane::ConnectionQualityService::parseDNSConfig(body);
    for (const auto& host : hosts) {
        if (host->scheme != "https" || !host->name)
            std::abort();
        halvane::QualityHost::probeUrl(host->scheme, host->host, std::nullopt);
    }
    return 0;
}
