#include "server/api.hpp"

#include "analysis/analyse.hpp"
#include "server/keys.hpp"
#include "server/static_files.hpp"
#include "server/submission.hpp"

namespace halvane::server {
namespace {

using json = nlohmann::json;

Response answer(const Request& request, http::status status, std::string body, const char* type) {
    Response r{status, request.version()};
    r.set(http::field::content_type, type);
    r.set(http::field::cache_control, "no-store");
    r.keep_alive(request.keep_alive());
    r.body() = std::move(body);
    r.prepare_payload();
    return r;
}

Response jsonResponse(const Request& request, http::status status, const json& value) {
    return answer(request, status, value.dump(), "application/json");
}

std::string quoted(const std::string& text) {
    return json(text).dump();
}

}  // namespace

Response errorResponse(const Request& request, http::status status, const std::string& text) {
    return jsonResponse(request, status, json{{"error", text}});
}

Response Api::handle(const Request& request, const boost::asio::ip::address& peer) {
    try {
        std::string_view target(request.target().data(), request.target().size());
        std::string_view path = target.substr(0, target.find('?'));
        const auto method = request.method();
        const bool get = method == http::verb::get || method == http::verb::head;
        auto wrongMethod = [&] {
            return errorResponse(request, http::status::method_not_allowed, "method not allowed");
        };

        if (path == "/api/v1/report/" || path == "/api/v1/report")
            return method == http::verb::post ? submitReport(request) : wrongMethod();
        if (path == "/api/v1/scan_configs/dns_config")
            return get ? dnsConfig(request) : wrongMethod();
        if (path.rfind("/api/v1/view/", 0) == 0)
            return get ? view(request, path.substr(13)) : wrongMethod();
        if (path == "/ip") {
            if (!get)
                return wrongMethod();
            auto field = request["X-Forwarded-For"];
            auto client = clientAddress(peer, std::string_view(field.data(), field.size()),
                                        config_.trustedProxies);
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

std::optional<Response> Api::refuseKey(const Request& request, std::int64_t& keyId) {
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
        file = viewerFile(config_.viewerDir, path);
    std::optional<std::string> content = file ? readRegularFile(*file) : std::nullopt;
    if (!content)
        return errorResponse(request, http::status::not_found, "not found");
    std::string type = contentType(*file);
    Response r = answer(request, http::status::ok, std::move(*content), type.c_str());
    r.set(http::field::cache_control, "no-cache");
    r.set("X-Content-Type-Options", "nosniff");
    if (type.rfind("text/html", 0) == 0)
        r.set("Content-Security-Policy", kContentSecurityPolicy);
    return r;
}

}  // namespace halvane::server
