#pragma once
// A HalvaneDelegate that records every call, for tests; safe to read from the test thread.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "halvane/sdk/halvane_delegate.hpp"
#include "tests/support/wait.hpp"

namespace halvane::test {

class RecordingDelegate : public HalvaneDelegate {
  public:
    struct Finished {
        std::string reportUrl;
        std::optional<HLVReportPayload> payload;
    };
    struct Failed {
        HalvaneError error;
        std::string response;
    };
    struct RequestData {
        std::optional<HttpRequest> request;
        std::optional<HttpResponse> response;
        std::optional<HalvaneError> error;
    };

    void scanStarted() override {
        add([&] { ++started; });
    }
    void scanFinished(const std::string& reportUrl) override {
        add([&] { finishedUrls.push_back(reportUrl); });
    }
    void scanFinished(const std::string& reportUrl,
                      const std::optional<HLVReportPayload>& payload) override {
        add([&] { finished.push_back({reportUrl, payload}); });
        HalvaneDelegate::scanFinished(reportUrl, payload);
    }
    void nextScanStarted(const std::string& value) override {
        add([&] { steps.push_back(value); });
    }
    void scanProgress(float value) override {
        add([&] { progress.push_back(value); });
    }
    void scanServiceFailed(const std::string& type, const HalvaneError& error) override {
        add([&] {
            ++serviceFailed;
            serviceFailures.push_back({type, error});
        });
    }
    void scanFailed(const HalvaneError& error, const std::string& response) override {
        add([&] { failed.push_back({error, response}); });
    }
    void scanCanceled() override {
        add([&] { ++canceled; });
    }
    void serviceTriggered(const std::string& log) override {
        add([&] { logs.push_back(log); });
    }
    void getRequestData(const std::optional<HttpRequest>& request,
                        const std::optional<HttpResponse>& response,
                        const std::optional<HalvaneError>& error) override {
        add([&] { requestData.push_back({request, response, error}); });
    }

    // Reads the record under the lock.
    template <class F>
    auto read(F f) const {
        std::lock_guard lock(mutex_);
        return f(*this);
    }
    bool waitFor(const std::function<bool(const RecordingDelegate&)>& condition,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        return waitUntil([&] { return read(condition); }, deadline);
    }

    void reset() {
        std::lock_guard lock(mutex_);
        started = canceled = serviceFailed = 0;
        steps.clear();
        progress.clear();
        logs.clear();
        finishedUrls.clear();
        finished.clear();
        failed.clear();
        requestData.clear();
        serviceFailures.clear();
    }

    int started = 0;
    int canceled = 0;
    int serviceFailed = 0;
    std::vector<std::pair<std::string, HalvaneError>> serviceFailures;  // type, error
    std::vector<std::string> steps;
    std::vector<float> progress;
    std::vector<std::string> logs;
    std::vector<std::string> finishedUrls;
    std::vector<Finished> finished;
    std::vector<Failed> failed;
    std::vector<RequestData> requestData;

  private:
    template <class F>
    void add(F f) {
        std::lock_guard lock(mutex_);
        f();
    }
    mutable std::mutex mutex_;
};

}  // namespace halvane::test
