#include "halvane/device/speed_check.hpp"

#include <cmath>
#include <numeric>

#include "halvane/platform/icmp_socket.hpp"

namespace halvane {
namespace {

constexpr std::int64_t kOneSecondUs = 1'000'000;

void append(std::vector<double>& samples, double& mean, double sample) {
    samples.push_back(sample);
    mean =
        std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
}

}  // namespace

std::optional<double> speedCheckSample(Ndt7Origin origin, const Ndt7Measurement& measurement) {
    if (origin != Ndt7Origin::client || !measurement.appInfo)
        return std::nullopt;
    const auto& app = *measurement.appInfo;
    if (!app.elapsedTime || !app.numBytes || *app.elapsedTime < kOneSecondUs || *app.numBytes < 0)
        return std::nullopt;
    // Bytes per microsecond are megabytes per second; times 8 gives Mbit/s, times 10 tenths.
    // Whole seconds would overstate a sample taken after 1.9 s by 90%, so the time stays exact.
    double tenths =
        80.0 * static_cast<double>(*app.numBytes) / static_cast<double>(*app.elapsedTime);
    return std::round(tenths) / 10.0;
}

SpeedCheck::SpeedCheck() : SpeedCheck(Ndt7Settings{}) {}

SpeedCheck::SpeedCheck(Ndt7Settings settings) : settings_(std::move(settings)) {}

SpeedCheck::~SpeedCheck() {
    alive_.reset();
    stop();
}

void SpeedCheck::start(const StepInputs& inputs) {
    // Each scan reports its own samples: another scan's (perhaps on another network) would
    // make this one's means wrong.
    downloadResult_.clear();
    uploadResult_.clear();
    averageDownloadResult_ = 0;
    averageUploadResult_ = 0;
    latency_.clear();
    // A test left from an earlier start is dropped, which cancels it quietly.
    ndt7Test_.reset();
    gateway_.reset();
    if (!inputs.routerAddress || inputs.routerAddress->empty()) {
        startTest();
        return;
    }
    // The idle sample holds the test back by a second at most.
    gateway_ = std::make_unique<GatewayLatencyProbe>(*inputs.routerAddress);
    std::weak_ptr<bool> alive = alive_;
    gateway_->start([this, alive] {
        if (alive.expired())
            return;
        if (const auto& failure = gateway_->failure();
            failure && failure->domain == Error::kPOSIXErrorDomain) {
            reportFailure(*failure, "the router's latency under load was not measured: " +
                                        describeIcmpOpenFailure(failure->errorCode()));
        }
        startTest();
    });
}

void SpeedCheck::startTest() {
    ndt7Test_ = std::make_unique<Ndt7Client>(settings_);
    ndt7Test_->setDelegate(this);
    std::weak_ptr<bool> alive = alive_;
    ndt7Test_->startTest(true, true, [this, alive](std::optional<Ndt7Error> error) {
        if (alive.expired())
            return;
        testCompleted(error);
    });
}

void SpeedCheck::stop() {
    gateway_.reset();
    if (ndt7Test_) {
        ndt7Test_->setDelegate(nullptr);
        ndt7Test_->cancel();
    }
    ndt7Test_.reset();
}

void SpeedCheck::test(Ndt7TestKind kind, bool running) {
    if (gateway_)
        gateway_->mark(kind, running);
}

void SpeedCheck::measurement(Ndt7Origin origin, Ndt7TestKind kind,
                             const Ndt7Measurement& measurement) {
    latency_.add(origin, kind, measurement);
    auto sample = speedCheckSample(origin, measurement);
    if (!sample)
        return;
    if (kind == Ndt7TestKind::download)
        append(downloadResult_, averageDownloadResult_, *sample);
    else
        append(uploadResult_, averageUploadResult_, *sample);
}

void SpeedCheck::testCompleted(const std::optional<Ndt7Error>& error) {
    if (error && error->localizedDescription == kNdt7CancelledText)
        return;
    GatewayLatency gateway;
    if (gateway_) {
        gateway = gateway_->finish();
        gateway_.reset();
    }
    SpeedResult result;
    if (!error) {
        result.downSegments = downloadResult_;
        result.upSegments = uploadResult_;
        // A direction without a counted sample has no speed to tell, which is not 0 Mbit/s.
        result.down =
            downloadResult_.empty() ? std::nullopt : std::optional<double>(averageDownloadResult_);
        result.up =
            uploadResult_.empty() ? std::nullopt : std::optional<double>(averageUploadResult_);
        result.latencyIdleMs = latency_.idleMs();
        result.latencyDownload = latency_.download();
        result.latencyUpload = latency_.upload();
        result.gatewayLatencyIdleMs = gateway.idleMs;
        result.gatewayLatencyDownload = gateway.download;
        result.gatewayLatencyUpload = gateway.upload;
    }
    // A failed test gives nothing; the scan goes on either way.
    if (delegate_ != nullptr)
        delegate_->speedCheckDidFinish(std::move(result));
}

}  // namespace halvane
