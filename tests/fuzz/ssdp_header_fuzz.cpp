// Answer datagrams as they come off the wire: the header reading must neither crash nor give a
// value that still carries a line end or the white space around it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "halvane/base/text.hpp"
#include "halvane/upnp/detail/ssdp_message.hpp"
#include "halvane/upnp/ssdp_service.hpp"

namespace {

void check(const std::optional<std::string>& value) {
    if (!value)
        return;
    if (value->find_first_of("\r\n") != std::string::npos)
        std::abort();
    if (!value->empty() && (value->front() == ' ' || value->front() == '\t' ||
                            value->back() == ' ' || value->back() == '\t'))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The discovery hands over only UTF-8 text; the reader itself must cope with anything.
    (void)halvane::isValidUtf8(bytes);
    auto service = halvane::SSDPService::fromResponse("192.0.2.1", bytes);
    check(service.location);
    check(service.server);
    check(service.searchTarget);
    check(service.uniqueServiceName);
    return 0;
}
