#pragma once
// The endpoints: one complete request in, one response out. Blocking (it talks to the store), so
// the HTTP server runs it on its worker threads, never on the threads that move bytes.
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/cidr.hpp"
#include "server/key_limiter.hpp"
#include "server/store.hpp"

namespace halvane::server {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using RequestHeader = http::request_header<>;
using Response = http::response<http::string_body>;

constexpr std::size_t kMaxBody = 1024 * 1024;

// Every HTML answer carries it: the viewer's own files only, nothing inline.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

struct ApiConfig {
    std::string publicUrl;  // without a trailing slash
    nlohmann::json qualityHosts = nlohmann::json::array();
    std::vector<Cidr> trustedProxies;
    std::filesystem::path viewerDir;
    std::filesystem::path chartJs = "/usr/share/javascript/chart.js/chart.min.js";
    KeyLimits keyLimits;
};

class Api {
  public:
    Api(Store& store, ApiConfig config)
        : store_(store), config_(std::move(config)), limiter_(config_.keyLimits) {}
    Response handle(const Request& request, const boost::asio::ip::address& peer);
    // A request judged on its headers, before its body is read: the key, the announced size and
    // the key's limits. None when it may go on.
    std::optional<Response> preflight(const RequestHeader& header,
                                      const boost::asio::ip::address& peer);

  private:
    Response submitReport(const Request& request);
    Response dnsConfig(const Request& request);
    Response view(const Request& request, std::string_view token);
    Response forget(const Request& request, std::string_view token);
    Response healthz(const Request& request);
    Response staticFile(const Request& request, std::string_view path);
    // A key that exists and is not revoked, else the 401 (or 503) to answer.
    std::optional<Response> refuseKey(const RequestHeader& request, std::int64_t& keyId);

    Store& store_;
    ApiConfig config_;
    KeyLimiter limiter_;
};

// {"error": text} with that status.
Response errorResponse(const RequestHeader& request, http::status status, const std::string& text);

// Every X-Forwarded-For line of the request, joined in order: a proxy may add a line of its own
// rather than append to the one it received.
std::string forwardedFor(const RequestHeader& request);

}  // namespace halvane::server
