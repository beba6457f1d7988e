#pragma once
// The library's HTTP client: sessions with their own request time-out, GET/HEAD/POST, status
// validation and cancellation, with every completion delivered on the main queue.
//
// All sessions share one libcurl multi handle driven by one background thread. Only http and
// https are fetched, also across redirects: URLs may come from devices on the LAN, and nothing
// they say may make us read a file or speak another protocol. Bodies are capped at 8 MiB.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvane {

enum class HttpMethod { get, head, post };

struct HttpRequest {
    std::string url;
    HttpMethod method = HttpMethod::get;
    // Sent as given; a given header replaces the one curl would add (Accept, User-Agent...).
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};  // for POST; no Content-Type is added, the caller passes it
    // A status outside 200..299 becomes the error statusUnacceptable.
    bool validate = false;
    // An empty body becomes the error emptyBody, except for status 204/205 and HEAD.
    bool requireBody = false;
    // Replaces the session's request time-out for this request (whole request, at least 1 ms).
    std::optional<std::chrono::milliseconds> timeout = {};
    // Off for URLs a LAN device handed us: a redirect could point anywhere. The 3xx answer is
    // then the response.
    bool followRedirects = true;
    // Lowers the 8 MiB body cap for this request.
    std::optional<std::size_t> maxBodyBytes = {};
};

struct HttpResponse {
    long statusCode = 0;
    // Of the final response after redirects, in the order received.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

enum class HttpErrorCode {
    invalidUrl,          // the URL does not parse
    unsupportedScheme,   // not http or https (also as a redirect target)
    cancelled,           // cancelAllRequests
    timedOut,            // the request's time-out passed
    cannotResolveHost,   // name look-up failed
    cannotConnect,       // the connection was refused or could not be made
    tls,                 // handshake or certificate verification failed, CA bundle unreadable
    bodyTooLarge,        // more than 8 MiB of body
    statusUnacceptable,  // validate: status outside 200..299
    emptyBody,           // requireBody: no body bytes
    transport,           // anything else (connection reset, too many redirects, bad header...)
};

struct HttpError {
    HttpErrorCode code = HttpErrorCode::transport;
    std::string message = {};  // one human-readable line
};

// Either a response (with body) or an error. For statusUnacceptable and emptyBody the response
// and body that caused the error are kept as well; for every other error both are absent.
struct HttpResult {
    std::optional<HttpResponse> response = {};
    std::optional<std::string> body = {};
    std::optional<HttpError> error = {};
    bool ok() const { return !error; }
};

namespace detail {
struct HttpSessionState;
}

class HttpSession {
  public:
    // caBundle: extra CA certificates (PEM file) trusted besides the system's; empty: none.
    explicit HttpSession(std::chrono::milliseconds requestTimeout, std::string caBundle = {});
    // Cancels the outstanding requests without completing them: no completion of this session
    // runs once the destructor has returned (it waits for one that is running on another thread).
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // The process-wide default session (60-second request time-out).
    static HttpSession& defaultSession();

    using Completion = std::function<void(HttpResult)>;
    // Starts the request at once, from any thread. The completion runs later on the main queue,
    // exactly once: with the response, an error, a time-out or a cancellation. Returns an id
    // unique in the process.
    std::uint64_t request(HttpRequest request, Completion completion);

    // Every request that has not completed yet completes once with HttpErrorCode::cancelled, on
    // the main queue; that includes one whose answer arrived but whose completion has not run.
    // Other sessions' requests are not touched.
    void cancelAllRequests();

  private:
    std::shared_ptr<detail::HttpSessionState> state_;
};

// A short name for the code ("timedOut"), for logs and tests.
std::string_view describe(HttpErrorCode code);

}  // namespace halvane
