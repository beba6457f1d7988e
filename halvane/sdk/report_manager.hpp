#pragma once
// The checklist of finished steps, the duration counter, and the submission of a scan's record
// to the backend, whose answer becomes the report URL and the analysed payload.
#include <cstdint>
#include <memory>
#include <string>

#include "halvane/clients/http_client.hpp"
#include "halvane/platform/timer.hpp"
#include "halvane/report/report.hpp"
#include "halvane/report/service_type.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/halvane_configuration.hpp"
#include "halvane/sdk/halvane_delegate.hpp"

namespace halvane {

class ReportManagerDelegate {
  public:
    virtual ~ReportManagerDelegate() = default;
    // Where submission outcomes go; none drops them.
    virtual HalvaneDelegate* halvaneDelegate() = 0;
};

class ReportManager {
  public:
    ReportManager();
    ~ReportManager();
    ReportManager(const ReportManager&) = delete;
    ReportManager& operator=(const ReportManager&) = delete;

    void configure(const HalvaneConfiguration& configuration);
    // A scan's record before any step: the configured request key (valid UTF-8), the given
    // "isp" text (none when empty), `start` = now, everything else empty.
    Report newRecord(const std::string& isp) const;
    // A new scan: no step finished, duration 0.
    void resetCheckList();
    void markFinished(ServiceType type);
    const ServiceTable& checkList() const { return checkList_; }
    void countDuration();
    // Submits record when every step is finished (true); otherwise logs the missing ones (false).
    bool checkCheckList(Report record);
    // Sends record with this scan's duration.
    void submitReport(Report record);
    // The record as it is submitted: this scan's duration, every text valid UTF-8.
    Report finalRecord(Report record) const;
    std::string reportUrl(const std::string& data) const;

    // Replaces the duration timer; the previous one stops counting.
    void setTimer(std::shared_ptr<Timer> timer);
    void invalidateTimer();

    std::string apiKey;
    std::optional<std::string> requestKey;
    Environment env;
    // The named environments' URLs: the deployment's when configured, the scan's own snapshot
    // once it starts.
    Deployment::Backend backend;
    std::int64_t duration = 0;
    ReportManagerDelegate* delegate = nullptr;

  private:
    void handleSubmission(const HttpRequest& request, HttpResult result);

    ServiceTable checkList_;
    std::shared_ptr<Timer> timer_;
    HttpSession session_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvane
