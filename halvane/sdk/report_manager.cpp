#include "halvane/sdk/report_manager.hpp"

#include "halvane/base/text.hpp"
#include "halvane/platform/log.hpp"

namespace halvane {
namespace {

constexpr auto submissionTimeout = std::chrono::seconds(60);

}  // namespace

ReportManager::ReportManager() : session_(submissionTimeout) {
    resetCheckList();
}

ReportManager::~ReportManager() {
    invalidateTimer();
}

void ReportManager::configure(const HalvaneConfiguration& configuration) {
    apiKey = configuration.apiKey();
    env = configuration.environment();
    backend = Deployment::current().backend;
    requestKey = toValidUtf8(configuration.requestKey());
}

Report ReportManager::newRecord(const std::string& isp) const {
    Report record = Report::initial();
    record.key = requestKey;
    record.isp = isp.empty() ? std::nullopt : std::optional(isp);
    return record;
}

void ReportManager::resetCheckList() {
    for (auto type : allServiceTypes)
        checkList_[type] = false;
    duration = 0;
}

void ReportManager::markFinished(ServiceType type) {
    checkList_[type] = true;
}

void ReportManager::countDuration() {
    ++duration;
}

bool ReportManager::checkCheckList(Report record) {
    std::string missing;
    for (const auto& [type, finished] : checkList_) {
        if (finished)
            continue;
        missing += missing.empty() ? "[" : ", ";
        missing += "\"" + std::string(rawValue(type)) + "\"";
    }
    if (missing.empty()) {
        submitReport(std::move(record));
        return true;
    }
    log::standardOutput("checkCheckList: not submitting, missing services: " + missing + "]");
    return false;
}

void ReportManager::setTimer(std::shared_ptr<Timer> timer) {
    invalidateTimer();
    timer_ = std::move(timer);
}

void ReportManager::invalidateTimer() {
    if (timer_)
        timer_->invalidate();
}

Report ReportManager::finalRecord(Report record) const {
    record.duration = duration;
    // Texts written beside the steps (the location's names) are repaired here at the latest.
    repairTexts(record);
    return record;
}

void ReportManager::submitReport(Report report) {
    invalidateTimer();
    std::string body = finalRecord(std::move(report)).encode();
    log::standardOutput(body);

    HttpRequest request;
    request.url = apiBaseUrl(env, backend) + "/report/";
    request.method = HttpMethod::post;
    request.headers = {{"api-key", apiKey}, {"Content-Type", "application/json"}};
    request.body = std::move(body);
    request.timeout = submissionTimeout;
    // A URL that does not parse never leaves the client: it completes with an error instead.
    std::weak_ptr<bool> alive = alive_;
    session_.request(request, [this, alive, request](HttpResult result) {
        if (alive.expired())
            return;
        handleSubmission(request, std::move(result));
    });
}

void ReportManager::handleSubmission(const HttpRequest& request, HttpResult result) {
    HalvaneDelegate* app = delegate ? delegate->halvaneDelegate() : nullptr;
    std::optional<HalvaneError> error;
    if (result.error)
        error = HalvaneError::http(*result.error);

    if (!result.error && result.body) {
        const std::string& body = *result.body;
        log::standardOutput(body);
        auto decoded = ReportResponse::fromJson(body);
        if (decoded) {
            if (app)
                app->scanFinished(reportUrl(decoded->data), decoded->report);
        } else {
            HalvaneError decoding{
                std::string(HalvaneError::kDecodingDomain), HalvaneError::kAnswerUnreadable,
                "The backend's answer could not be read: " + decoded.error().message};
            // The application shows this text: the body itself, unless it is not even UTF-8.
            if (app)
                app->scanFailed(decoding, isValidUtf8(body) ? body : decoding.localizedDescription);
        }
    } else if (result.error && result.body) {
        log::standardOutput(*result.body);
        if (app)
            app->scanFailed(*error, isValidUtf8(*result.body) ? *result.body : std::string());
    } else if (result.error) {
        if (app)
            app->scanFailed(*error, "");
    }
    // Whatever happened, the application sees what was sent and what came back.
    if (app)
        app->getRequestData(request, result.response, error);
}

std::string ReportManager::reportUrl(const std::string& data) const {
    static constexpr std::string_view marker = "verification_token=";
    auto at = data.find(marker);
    if (at == std::string::npos)
        return data;
    auto start = at + marker.size();
    auto end = data.find('&', start);
    std::string token =
        data.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return frontendBaseUrl(env, backend) + "#/view-report/?verification_token=" + token;
}

}  // namespace halvane
