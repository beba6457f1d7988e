#pragma once
// What the application hears from a scan. Every call arrives on the library's main queue.
#include <cstdint>
#include <optional>
#include <string>

#include "halvane/clients/http_client.hpp"
#include "halvane/report/payload.hpp"

namespace halvane {

// A failure handed to the application: where it comes from, a code, and one readable line.
struct HalvaneError {
    // "Halvane.HTTP" (transport), "Halvane.Decoding" (the answer), "NSPOSIXErrorDomain" (a step
    // that could not open a socket)
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;
    bool operator==(const HalvaneError&) const = default;
};

class HalvaneDelegate {
  public:
    virtual ~HalvaneDelegate() = default;

    virtual void scanStarted() = 0;
    virtual void scanFinished(const std::string& reportUrl) = 0;
    // By default hands the URL alone to scanFinished(reportUrl).
    virtual void scanFinished(const std::string& reportUrl,
                              const std::optional<HLVReportPayload>& payload) {
        (void)payload;
        scanFinished(reportUrl);
    }
    virtual void nextScanStarted(const std::string& value) = 0;
    virtual void scanProgress(float value) = 0;
    // A step could not do part of its work at all (type: the step's raw name, e.g.
    // "traceroute"); the scan goes on and that step's results are short. Today: no ICMP socket
    // (domain "NSPOSIXErrorDomain", the errno of the failed open).
    virtual void scanServiceFailed(const std::string& type, const HalvaneError& error) = 0;
    virtual void scanFailed(const HalvaneError& error, const std::string& response) = 0;
    virtual void scanCanceled() = 0;
    virtual void serviceTriggered(const std::string& log) = 0;
    virtual void getRequestData(const std::optional<HttpRequest>& request,
                                const std::optional<HttpResponse>& response,
                                const std::optional<HalvaneError>& error) = 0;
};

}  // namespace halvane
