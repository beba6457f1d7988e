#include "halvane/quality/detail/quality_host.hpp"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <cstring>
#include <utility>

#include "halvane/icmp/detail/ping_milliseconds.hpp"
#include "halvane/platform/detail/host_resolution.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {
namespace {

const char* text(bool flag) {
    return flag ? "true" : "false";
}

std::string describeError(const Error& error) {
    std::string line = fmt::format("{} error {}", error.domain, error.code);
    if (error.domain == Error::kPOSIXErrorDomain)
        line += fmt::format(" ({})", std::strerror(error.code));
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
    if (sendTimer)
        sendTimer->invalidate();
    if (resolution_)
        resolution_->cancel();
}

void QualityHost::setNumberOfPacketsToSend(std::int64_t count) {
    numberOfPacketsToSend = count;
    dropedPacketCount = count;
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

void QualityHost::probeAnswered(const HttpResult& answer) {
    // Any HTTP answer is a live host: no status is validated.
    reachable = answer.response.has_value();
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
        log::standardOutput("Skip host " + host + " becasue is reachable status is " +
                            text(reachable));
        return;
    }
    if (pinger)
        return;  // a host is not restarted
    engineStarted_ = false;
    pinger = std::make_unique<NewSimplePing>(host);
    pinger->setDelegate(std::weak_ptr<NewSimplePingDelegate>(shared_from_this()));
    pinger->start();
}

void QualityHost::sendPing() {
    // Only between the engine's start and the end of the phase, which ends the timer.
    if (pinger && sendTimer)
        pinger->sendPingWithData(std::nullopt);
}

void QualityHost::haltEngine() {
    session->cancelAllRequests();
    if (pinger)
        pinger->stop();
    if (sendTimer)
        sendTimer->invalidate();
    sendTimer.reset();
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
    pinger.reset();
    reachable = false;
    ipAddress.reset();
    isStoped = false;
    dateReference.reset();
    sentPacketCount = 0;
    dropedPacketCount = numberOfPacketsToSend;
    pingResult.clear();
    probeOutcome.clear();
    pingSocketError.reset();
    engineStarted_ = false;
    completion = nullptr;
    pingCompletion = nullptr;
}

void QualityHost::newSimplePingDidStartWithAddress(NewSimplePing&, const SocketAddress&) {
    engineStarted_ = true;
    std::weak_ptr<QualityHost> weak = weak_from_this();
    MainQueue::post([weak] {
        if (auto self = weak.lock())
            self->sendPing();
    });
    sendTimer = Timer::scheduled(nanoseconds(sendInterval), true, [weak] {
        if (auto self = weak.lock())
            self->sendPing();
    });
}

void QualityHost::newSimplePingDidFailWithError(NewSimplePing&, const Error& error) {
    // Before its start report the engine fails in the POSIX domain only when it could not open
    // its socket (name failures are CFNetwork's); after it, a read failed.
    if (!engineStarted_ && error.domain == Error::kPOSIXErrorDomain) {
        pingSocketError = error.code;
        log::standardOutput("cannot ping " + host + ": " + describeIcmpOpenFailure(error.code));
    }
    stop();
}

void QualityHost::newSimplePingDidSendPacketSequenceNumber(NewSimplePing&,
                                                           const std::vector<std::uint8_t>&,
                                                           std::uint16_t) {
    if (sentPacketCount >= numberOfPacketsToSend) {
        // The request just reported is on the wire, but its reply will not be counted.
        log::standardOutput("stop");
        stop();
        return;
    }
    log::standardOutput("contiune " + host);
    ++sentPacketCount;
    dateReference = std::chrono::system_clock::now();
}

void QualityHost::newSimplePingDidFailToSendPacketSequenceNumberError(
    NewSimplePing&, const std::vector<std::uint8_t>&, std::uint16_t, const Error& error) {
    log::standardOutput("failed to send packets " + describeError(error));
    stop();
}

void QualityHost::newSimplePingDidReceivePingResponsePacketSequenceNumber(
    NewSimplePing& from, const std::vector<std::uint8_t>& packet, std::uint16_t sequenceNumber) {
    log::systemLog(fmt::format("#{} received, size={}", sequenceNumber, packet.size()));
    if (!dateReference)
        return;
    double milliseconds =
        roundTripMilliseconds(from.sendTimeForSequenceNumber(sequenceNumber), *dateReference,
                              from.lastReceiveTime(), std::chrono::system_clock::now());
    pingResult.push_back(reportedMilliseconds(milliseconds));
    if (dropedPacketCount >= 1)
        --dropedPacketCount;
}

double QualityHost::roundTripMilliseconds(std::optional<TimePoint> sentAt, TimePoint dateReference,
                                          std::optional<TimePoint> receivedAt, TimePoint now) {
    // Timing a reply from the most recent send would make every reply that comes after the next
    // request went out look faster than it was, by up to the send interval.
    TimePoint from = sentAt.value_or(dateReference);
    TimePoint to = receivedAt.value_or(now);
    return std::chrono::duration<double, std::milli>(to - from).count();
}

float QualityHost::reportedMilliseconds(double milliseconds) {
    return reportedPingMilliseconds(milliseconds);
}

QualityResult QualityHost::qualityResult() const {
    QualityResult result;
    result.dnsName = name.value_or("Unknown");
    result.dnsIP = ipAddress.value_or(host);
    if (!wasPinged())
        return result;  // 0 sent, 0 dropped, no values
    result.packetsDropped = dropedPacketCount;
    result.numPacketsSent = numberOfPacketsToSend;
    result.pingValues = pingResult;
    return result;
}

}  // namespace halvane
