#pragma once
// What the application hears from a scan. Every call arrives on the library's main queue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvane/clients/http_client.hpp"
#include "halvane/report/payload.hpp"
#include "halvane/report/report.hpp"

namespace halvane {

// A failure handed to the application: where it comes from, a code, and one readable line.
//
// Every (domain, code) an application can receive. The numbers are fixed: applications may
// store and compare them, so a number is never reused or changed when the library's own
// enumerations are reordered or grow.
//
//   domain              code  meaning
//   "Halvane.HTTP"         0  the submission URL does not parse
//                          1  the URL (or a redirect) is not http or https
//                          2  the request was cancelled
//                          3  the request timed out (60 s for the submission)
//                          4  the backend's host name could not be resolved
//                          5  no connection could be made (refused, unreachable)
//                          6  TLS handshake or certificate verification failed
//                          7  the answer's body exceeded 8 MiB
//                          8  the status was not acceptable (outside 200..299, where checked)
//                          9  the answer had no body where one was required
//                         10  any other transport failure (reset, too many redirects...)
//   "Halvane.Decoding"     0  the backend's answer could not be read: not JSON, no "data"
//                             text, or a malformed payload (also one nested deeper than 64)
//   "Halvane.Internal"     0  a task of the library failed unexpectedly; the scan was ended
//   "NSPOSIXErrorDomain" errno  a step could not open a socket (scanServiceFailed only), e.g.
//                             1 EPERM: no ICMP socket without net.ipv4.ping_group_range or
//                             CAP_NET_RAW
struct HalvaneError {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;
    bool operator==(const HalvaneError&) const = default;

    static constexpr std::string_view kHttpDomain = "Halvane.HTTP";
    static constexpr std::string_view kDecodingDomain = "Halvane.Decoding";
    static constexpr std::string_view kInternalDomain = "Halvane.Internal";
    static constexpr std::int64_t kAnswerUnreadable = 0;  // "Halvane.Decoding"
    static constexpr std::int64_t kTaskFailed = 0;        // "Halvane.Internal"

    // The fixed "Halvane.HTTP" code of an HTTP client error (table above).
    static std::int64_t httpCode(HttpErrorCode code);
    static HalvaneError http(const HttpError& error);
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
    // With Environment::none(), in place of a submission and its scanFinished: the finished
    // scan's record (duration set, texts valid UTF-8), posted nowhere. The application keeps it,
    // or analyses it as a backend would (the analysis is not part of the library). Ignored by
    // default.
    virtual void scanRecorded(const Report& record) { (void)record; }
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
