#pragma once
// The speed-test step of a scan: one ndt7 download and upload, the client's progress turned into
// Mbit/s samples per direction with their running means, handed over when the test ends. With a
// router, its round trip is pinged from a short idle sample before the test until its end
// (gateway_latency.hpp). Lives on the main queue.
#include <memory>
#include <optional>
#include <vector>

#include "halvane/device/gateway_latency.hpp"
#include "halvane/device/ndt7_client.hpp"
#include "halvane/device/ndt7_latency.hpp"
#include "halvane/device/speed_check_delegate.hpp"
#include "halvane/platform/service.hpp"

namespace halvane {

// The sample a measurement gives, in Mbit/s rounded to one decimal (halves away from zero):
// 8 x NumBytes / ElapsedTime us, exactly. None for a measurement that does not count: not the
// client's own, without both values, from the first second of a direction, or negative.
std::optional<double> speedCheckSample(Ndt7Origin origin, const Ndt7Measurement& measurement);

class SpeedCheck : public Service<SpeedCheckDelegate>, public Ndt7ClientInteraction {
  public:
    // The protocol's own settings, without a Locate URL (the test then fails at once).
    SpeedCheck();
    explicit SpeedCheck(Ndt7Settings settings);
    ~SpeedCheck() override;
    SpeedCheck(const SpeedCheck&) = delete;
    SpeedCheck& operator=(const SpeedCheck&) = delete;

    // Begins a test; one still running from an earlier start is dropped.
    void start(const StepInputs& inputs) override;
    // The manager's cancel: cancels a running test (nothing handed over, no notification).
    void stop() override;

    void test(Ndt7TestKind kind, bool running) override;
    void measurement(Ndt7Origin origin, Ndt7TestKind kind,
                     const Ndt7Measurement& measurement) override;

    // The step's state: the samples and means of the latest test.
    Ndt7Client* ndt7Test() const { return ndt7Test_.get(); }
    const std::vector<double>& downloadResult() const { return downloadResult_; }
    const std::vector<double>& uploadResult() const { return uploadResult_; }
    double averageDownloadResult() const { return averageDownloadResult_; }
    double averageUploadResult() const { return averageUploadResult_; }
    const Ndt7LatencyRecorder& latency() const { return latency_; }

  private:
    void startTest();
    void testCompleted(const std::optional<Ndt7Error>& error);

    Ndt7Settings settings_;
    std::unique_ptr<Ndt7Client> ndt7Test_;
    std::vector<double> downloadResult_;
    std::vector<double> uploadResult_;
    double averageDownloadResult_ = 0;
    double averageUploadResult_ = 0;
    Ndt7LatencyRecorder latency_;
    std::unique_ptr<GatewayLatencyProbe> gateway_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvane
