// mDNS answers come from any device on the link. The parser must refuse or accept every input
// without reading outside it; what it accepts must be well formed, encode again to the same
// message, and pass through the browse bookkeeping (TXT strings and learnt types included).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "halvane/base/text.hpp"
#include "halvane/lanscan/detail/dns_message.hpp"
#include "halvane/lanscan/detail/mdns_browse_session.hpp"

namespace {

using namespace halvane::mdns;

void checkName(const DomainName& name) {
    if (name.wireLength() > maxNameLength)
        std::abort();
    for (const auto& label : name.labels) {
        if (label.empty() || label.size() > maxLabelLength)
            std::abort();
    }
}

void checkRecord(const ResourceRecord& record) {
    checkName(record.name);
    if ((record.rrclass & topClassBit) != 0)
        std::abort();
    if (const auto* ptr = std::get_if<PtrData>(&record.data))
        checkName(ptr->target);
    if (const auto* srv = std::get_if<SrvData>(&record.data))
        checkName(srv->target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = parseDnsMessage(std::span(data, size));
    if (!parsed)
        return 0;
    const DnsMessage& message = *parsed;
    for (const auto& q : message.questions)
        checkName(q.name);
    for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
        for (const auto& r : *section)
            checkRecord(r);
    }

    auto encoded = encodeDnsMessage(message);
    if (!encoded)
        std::abort();
    auto again = parseDnsMessage(*encoded);
    if (!again || !(*again == message))
        std::abort();

    auto start = std::chrono::steady_clock::time_point{};
    halvane::MDNSBrowseSession session(start, std::chrono::seconds(3));
    session.due(start);
    session.handle(message, start + std::chrono::milliseconds(1));
    session.due(start + std::chrono::milliseconds(2));
    for (const auto& [ip, name] : session.namesByIP()) {
        if (ip.empty() || !halvane::isValidUtf8(name))
            std::abort();
    }

    // The browse of every type the link names, with TXT strings, stays within its bounds.
    halvane::MDNSBrowseSession everything(start, std::chrono::seconds(3), true);
    everything.due(start);
    everything.handle(message, start + std::chrono::milliseconds(1));
    if (everything.due(start + std::chrono::milliseconds(2)).size() >
        halvane::MDNSBrowseSession::maxLearntTypes + halvane::MDNSBrowseSession::maxInstances)
        std::abort();
    (void)everything.settled(start + std::chrono::seconds(2));
    for (const auto& service : everything.takeServices()) {
        for (const auto& text : service.txt) {
            if (text.empty() || !halvane::isValidUtf8(text))
                std::abort();
        }
    }
    for (const auto& text : txtStrings(std::span(data, size))) {
        if (text.empty() || text.size() > 255)
            std::abort();
    }
    return 0;
}
