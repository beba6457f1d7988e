#pragma once
// The checklist of finished steps, the duration counter, and the submission of the report under
// construction to the backend, whose answer becomes the report URL and the analysed payload.
#include <cstdint>
#include <memory>
#include <string>

#include "halvane/clients/http_client.hpp"
#include "halvane/platform/timer.hpp"
#include "halvane/report/service_type.hpp"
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
    void resetCheckList();
    void markFinished(ServiceType type);
    void countDuration();
    // Submits when every step is finished (true); otherwise logs the missing ones (false).
    bool checkCheckList();
    void submitReport();
    std::string reportUrl(const std::string& data) const;

    // Replaces the duration timer; the previous one stops counting.
    void setTimer(std::shared_ptr<Timer> timer);
    void invalidateTimer();

    std::string apiKey;
    Environment env;
    std::int64_t duration = 0;
    ReportManagerDelegate* delegate = nullptr;

  private:
    void handleSubmission(const HttpRequest& request, HttpResult result);

    std::shared_ptr<Timer> timer_;
    HttpSession session_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace halvane
