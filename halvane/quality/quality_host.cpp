#include "halvane/quality/detail/quality_host.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <utility>

#include "halvane/platform/detail/host_resolution.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/report/round_trip_time.hpp"

namespace halvane {
namespace {

const char* text(bool flag) {
    return flag ? "true" : "false";
}

std::string describeError(const Error& error) {
    std::string line = fmt::format("{} error {}", error.domain, error.code);
    if (error.domain == Error::kPOSIXErrorDomain)
        line += fmt::format(" ({})", error.message());
    return line;
}

std::chrono::nanoseconds nanoseconds(std::chrono::duration<double> d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

}  // namespace

std::shared_ptr<QualityHost> QualityHost::create(std::string host, std::optional<std::string> name,
                                                 std::string scheme, std::string caBundle) {
    return std::shared_ptr<QualityHost>(
        new QualityHost(std::move(host), std::move(name), std::move(scheme), std::move(caBundle)));
}

QualityHost::QualityHost(std::string host_, std::optional<std::string> name_, std::string scheme_,
                         std::string caBundle)
    : host(std::move(host_)),
      name(std::move(name_)),
      scheme(std::move(scheme_)),
      session(std::make_unique<HttpSession>(std::chrono::seconds(8), std::move(caBundle))) {}

QualityHost::~QualityHost() {
    if (series)
        series->stop();
    if (resolution_)
        resolution_->cancel();
}

std::string QualityHost::probeUrl(const std::string& scheme, const std::string& host,
                                  std::optional<std::uint16_t> port) {
    in6_addr v6{};
    bool literal6 = inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    std::string url = scheme + "://" + (literal6 ? "[" + host + "]" : host);
    if (port)
        url += ":" + std::to_string(*port);
    return url;
}

void QualityHost::checkHost() {
    log::standardOutput("check host " + host);
    HttpRequest request;
    request.url = probeUrl(scheme, host, probePort);
    request.method = HttpMethod::head;
    request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(probeTimeout);
    std::weak_ptr<QualityHost> weak = weak_from_this();
    session->request(std::move(request),
                     [weak, generation = generation_](const HttpResult& result) {
                         auto self = weak.lock();
                         if (self && self->generation_ == generation)
                             self->probeAnswered(result);
                     });
}

std::string QualityHost::headOutcomeOf(const HttpResult& answer) {
    if (answer.response)
        return "answered";
    if (answer.error && answer.error->code == HttpErrorCode::cannotResolveHost)
        return "not resolved";
    return "no web answer";
}

void QualityHost::probeAnswered(const HttpResult& answer) {
    // Any HTTP answer is a live host: no status is validated.
    reachable = answer.response.has_value();
    headOutcome = headOutcomeOf(answer);
    if (answer.response)
        probeOutcome = fmt::format("HTTP {}", answer.response->statusCode);
    else
        probeOutcome = answer.error ? answer.error->message : "no answer";
    log::standardOutput("host " + host + " - reachable " + text(reachable));
    std::weak_ptr<QualityHost> weak = weak_from_this();
    resolution_ = HostResolution::start(
        host, MainQueue::executor(),
        [weak, generation = generation_](const HostResolution::Result& result) {
            auto self = weak.lock();
            if (!self || self->generation_ != generation)
                return;
            std::vector<std::string> addresses;
            if (result) {
                for (const SocketAddress& address : result.value()) {
                    std::string numeric = address.host();
                    if (!numeric.empty())
                        addresses.push_back(std::move(numeric));
                }
            }
            self->addressResolved(addresses);
        });
}

void QualityHost::addressResolved(const std::vector<std::string>& addresses) {
    resolution_.reset();
    ipAddress = addresses.empty() ? std::string() : addresses.front();
    std::weak_ptr<QualityHost> weak = weak_from_this();
    MainQueue::post([weak, generation = generation_] {
        auto self = weak.lock();
        if (self && self->generation_ == generation && self->completion)
            self->completion(self);
    });
}

void QualityHost::startPing() {
    if (isStoped)
        return;
    log::standardOutput("start ping for " + host + " reachable status " + text(reachable));
    if (!reachable) {
        // The log text is quoted as the scan has always written it, misspelling included.
        log::standardOutput("Skip host " + host + " becasue is reachable status is " +
                            text(reachable));
        return;
    }
    if (series)
        return;  // a host is not restarted
    makeSeries()->start();
}

std::shared_ptr<PingSeries> QualityHost::makeSeries() {
    PingSeries::Options options;
    options.count = numberOfPacketsToSend;
    options.interval = nanoseconds(sendInterval);
    series = PingSeries::create(host, std::move(options), weak_from_this());
    return series;
}

void QualityHost::haltEngine() {
    session->cancelAllRequests();
    if (series)
        series->stop();
}

void QualityHost::stop() {
    log::systemLog("stop");
    haltEngine();
    // Once per phase; the callback may release this host.
    if (auto done = std::exchange(pingCompletion, nullptr)) {
        auto keep = shared_from_this();
        done(host);
    }
}

void QualityHost::end() {
    isStoped = true;
    haltEngine();
}

void QualityHost::reset() {
    end();
    ++generation_;
    if (resolution_)
        resolution_->cancel();
    resolution_.reset();
    series.reset();
    reachable = false;
    ipAddress.reset();
    isStoped = false;
    probeOutcome.clear();
    headOutcome.clear();
    pingSocketError.reset();
    completion = nullptr;
    pingCompletion = nullptr;
}

void QualityHost::pingSeriesDidFail(PingSeries&, const Error& error, bool started) {
    // Before its start report the engine fails in the POSIX domain only when it could not open
    // its socket (name failures are CFNetwork's); after it, a read failed.
    if (!started && error.domain == Error::kPOSIXErrorDomain) {
        pingSocketError = error;
        log::standardOutput("cannot ping " + host + ": " +
                            describeIcmpOpenFailure(error.errorCode()));
    }
}

void QualityHost::pingSeriesDidEnd(PingSeries&) {
    stop();
}

void QualityHost::pingSeriesDidSend(PingSeries&, std::uint16_t, bool counted) {
    // The log text is quoted as the scan has always written it, misspelling included.
    log::standardOutput(counted ? "contiune " + host : std::string("stop"));
}

bool QualityHost::pingSeriesShouldEndAfterSendError(PingSeries&, const Error& error) {
    log::standardOutput("failed to send packets " + describeError(error));
    return true;
}

void QualityHost::pingSeriesDidReceive(PingSeries&, std::uint16_t sequenceNumber,
                                       std::size_t size) {
    log::systemLog(fmt::format("#{} received, size={}", sequenceNumber, size));
}

QualityResult QualityHost::qualityResult() const {
    QualityResult result;
    result.dnsName = name.value_or("Unknown");
    result.dnsIP = ipAddress.value_or(host);
    if (!headOutcome.empty())
        result.headOutcome = headOutcome;
    if (!wasPinged())
        return result;  // 0 sent, 0 dropped, no values
    result.packetsDropped = series->missingCount;
    result.numPacketsSent = series->options().count;
    result.pingValues = reportedPingMilliseconds(series->roundTrips());
    return result;
}

}  // namespace halvane
