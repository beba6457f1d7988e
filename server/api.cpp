#include "server/api.hpp"

#include <boost/beast/http/rfc7230.hpp>

#include "analysis/analyse.hpp"
#include "server/keys.hpp"
#include "server/static_files.hpp"
#include "server/submission.hpp"

namespace halvane::server {
namespace {

using json = nlohmann::json;

constexpr std::string_view kViewPrefix = "/api/v1/view/";

// As http::message::keep_alive, for headers without their body.
bool keepAlive(const RequestHeader& request) {
    http::token_list options{request[http::field::connection]};
    auto says = [&](const char* word) {
        for (const auto& option : options) {
            if (boost::beast::iequals(option, word))
                return true;
        }
        return false;
    };
    return request.version() >= 11 ? !says("close") : says("keep-alive");
}

Response answer(const RequestHeader& request, http::status status, std::string body,
                const char* type) {
    Response r{status, request.version()};
    r.set(http::field::content_type, type);
    r.set(http::field::cache_control, "no-store");
    r.keep_alive(keepAlive(request));
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

Response jsonResponse(const RequestHeader& request, http::status status, const json& value) {
    return answer(request, status, value.dump(), "application/json");
}

std::string quoted(const std::string& text) {
    return json(text).dump();
}

std::string_view pathOf(const RequestHeader& request) {
    std::string_view target(request.target().data(), request.target().size());
    return target.substr(0, target.find('?'));
}

bool isSubmission(std::string_view path) {
    return path == "/api/v1/report/" || path == "/api/v1/report";
}

bool isView(std::string_view path) {
    return path.rfind(kViewPrefix, 0) == 0;
}

}  // namespace

Response errorResponse(const RequestHeader& request, http::status status, const std::string& text) {
    return jsonResponse(request, status, json{{"error", text}});
}

std::string forwardedFor(const RequestHeader& request) {
    std::string joined;
    auto [first, last] = request.equal_range("X-Forwarded-For");
    for (auto it = first; it != last; ++it) {
        if (!joined.empty())
            joined += ", ";
        joined += std::string(it->value());
    }
    return joined;
}

Response Api::handle(const Request& request, const boost::asio::ip::address& peer) {
    try {
        std::string_view path = pathOf(request);
        const auto method = request.method();
        const bool get = method == http::verb::get || method == http::verb::head;
        auto wrongMethod = [&] {
            return errorResponse(request, http::status::method_not_allowed, "method not allowed");
        };

        if (isSubmission(path))
            return method == http::verb::post ? submitReport(request) : wrongMethod();
        if (path == "/api/v1/scan_configs/dns_config")
            return get ? dnsConfig(request) : wrongMethod();
        if (isView(path)) {
            if (method == http::verb::delete_)
                return forget(request, path.substr(kViewPrefix.size()));
            return get ? view(request, path.substr(kViewPrefix.size())) : wrongMethod();
        }
        if (path == "/ip") {
            if (!get)
                return wrongMethod();
            auto client = clientAddress(peer, forwardedFor(request), config_.trustedProxies);
            return answer(request, http::status::ok, client.to_string() + "\n",
                          "text/plain; charset=utf-8");
        }
        if (path == "/healthz")
            return get ? healthz(request) : wrongMethod();
        if (path.rfind("/api/", 0) != 0 && get)
            return staticFile(request, path);
        return errorResponse(request, http::status::not_found, "not found");
    } catch (const std::exception&) {
        return errorResponse(request, http::status::internal_server_error, "internal error");
    }
}

std::optional<Response> Api::preflight(const RequestHeader& header,
                                       const boost::asio::ip::address&) {
    try {
        std::string_view path = pathOf(header);
        const auto method = header.method();
        const bool submission = isSubmission(path) && method == http::verb::post;
        if (!submission && !(isView(path) && method == http::verb::delete_))
            return std::nullopt;
        std::int64_t keyId = 0;
        if (auto refused = refuseKey(header, keyId))
            return refused;
        if (!submission)
            return std::nullopt;
        std::uint64_t announced = 0;
        auto length = header[http::field::content_length];
        if (!length.empty())
            announced = std::stoull(std::string(length));
        if (announced > kMaxBody)
            return errorResponse(header, http::status::payload_too_large, "the body is over 1 MiB");
        if (auto delay = limiter_.take(keyId, announced, KeyLimiter::Clock::now())) {
            Response r = errorResponse(header, http::status::too_many_requests,
                                       "over this key's limit of submissions or bytes");
            r.set(http::field::retry_after, std::to_string(delay->count()));
            return r;
        }
        return std::nullopt;
    } catch (const std::exception&) {
        // A Content-Length the parser let through but stoull does not: the parser will refuse it.
        return std::nullopt;
    }
}

std::optional<Response> Api::refuseKey(const RequestHeader& request, std::int64_t& keyId) {
    auto header = request["api-key"];
    if (header.empty())
        return errorResponse(request, http::status::unauthorized, "missing api-key");
    auto key = store_.findKey(std::string(header));
    if (!key)
        return errorResponse(request, http::status::service_unavailable, "storage unavailable");
    if (!key->has_value())
        return errorResponse(request, http::status::unauthorized, "unknown or revoked api-key");
    keyId = **key;
    return std::nullopt;
}

Response Api::submitReport(const Request& request) {
    std::int64_t keyId = 0;
    if (auto refused = refuseKey(request, keyId))
        return *refused;
    if (request.body().size() > kMaxBody)
        return errorResponse(request, http::status::payload_too_large, "the body is over 1 MiB");
    // The preflight counted the announced length; a chunked body is counted now.
    if (request[http::field::content_length].empty())
        limiter_.addBytes(keyId, request.body().size(), KeyLimiter::Clock::now());
    auto report = checkSubmission(request.body());
    if (!report)
        return errorResponse(request, http::status::bad_request, report.error());

    HLVReportPayload payload = analysis::analyse(*report);
    json payloadJson = payload.toJson();
    auto token = randomHex(16);
    if (!token)
        return errorResponse(request, http::status::internal_server_error, "no token");
    NewReport row{keyId, *token, utcTimestamp(), request.body(), payloadJson.dump()};
    auto id = store_.insertReport(row);
    if (!id)
        return errorResponse(request, http::status::service_unavailable,
                             "the report could not be stored");
    // Only now, with the row committed, is the report acknowledged.
    json body = {
        {"data", config_.publicUrl + "/#/view-report/?verification_token=" + *token},
        {"report_id", *id},
        {"report", std::move(payloadJson)},
    };
    return jsonResponse(request, http::status::created, body);
}

Response Api::dnsConfig(const Request& request) {
    std::int64_t keyId = 0;
    if (auto refused = refuseKey(request, keyId))
        return *refused;
    return jsonResponse(request, http::status::ok, json{{"data", config_.qualityHosts}});
}

Response Api::view(const Request& request, std::string_view token) {
    auto unknown = [&] {
        return errorResponse(request, http::status::not_found, "unknown report");
    };
    if (!looksLikeToken(token))
        return unknown();
    auto found = store_.findReport(std::string(token));
    if (!found)
        return errorResponse(request, http::status::service_unavailable, "storage unavailable");
    if (!found->has_value())
        return unknown();
    const StoredReport& r = **found;
    // The stored texts are JSON we checked (record) or wrote (payload): spliced as they are
    // rather than parsed and printed again.
    std::string body = "{\"report_id\":" + quoted(r.reportId) +
                       ",\"created_at\":" + quoted(r.createdAt) + ",\"payload\":" + r.payload +
                       ",\"record\":" + r.record + "}";
    return answer(request, http::status::ok, std::move(body), "application/json");
}

// A person asked the application to forget a scan: only the key that submitted it may. Another
// key's report is answered as unknown, so a key learns nothing of reports not its own.
Response Api::forget(const Request& request, std::string_view token) {
    std::int64_t keyId = 0;
    if (auto refused = refuseKey(request, keyId))
        return *refused;
    if (!looksLikeToken(token))
        return errorResponse(request, http::status::not_found, "unknown report");
    auto deleted = store_.deleteReport(std::string(token), keyId);
    if (!deleted)
        return errorResponse(request, http::status::service_unavailable, "storage unavailable");
    if (!*deleted)
        return errorResponse(request, http::status::not_found, "unknown report");
    Response r{http::status::no_content, request.version()};
    r.set(http::field::cache_control, "no-store");
    r.keep_alive(request.keep_alive());
    return r;
}

Response Api::healthz(const Request& request) {
    if (!store_.ping())
        return answer(request, http::status::service_unavailable, "database unavailable\n",
                      "text/plain; charset=utf-8");
    return answer(request, http::status::ok, "ok\n", "text/plain; charset=utf-8");
}

Response Api::staticFile(const Request& request, std::string_view path) {
    std::optional<std::filesystem::path> file;
    if (path == "/vendor/chart.min.js")
        file = config_.chartJs;
    else
        file = servedViewerFile(config_.viewerDir, path);
    std::optional<std::string> content = file ? readRegularFile(*file) : std::nullopt;
    if (!content)
        return errorResponse(request, http::status::not_found, "not found");
    std::string type = contentType(*file);
    Response r = answer(request, http::status::ok, std::move(*content), type.c_str());
    r.set(http::field::cache_control, "no-cache");
    if (type.rfind("text/html", 0) == 0)
        r.set("Content-Security-Policy", kContentSecurityPolicy);
    return r;
}

}  // namespace halvane::server
