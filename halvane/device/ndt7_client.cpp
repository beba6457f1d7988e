#include "halvane/device/ndt7_client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <vector>

#include "halvane/device/detail/ndt7_direction.hpp"
#include "halvane/device/detail/ndt7_http_get.hpp"
#include "halvane/device/detail/ndt7_stream.hpp"
#include "halvane/platform/detail/dispatch.hpp"
#include "halvane/platform/main_queue.hpp"

namespace halvane {

using namespace ndt7_detail;

namespace {
constexpr int kMaxLocateRedirects = 5;
}  // namespace

std::size_t nextNdt7UploadMessageSize(std::size_t current, std::int64_t totalSent,
                                      std::size_t maxSize) {
    if (current >= maxSize || totalSent < 0)
        return std::min(current, maxSize);
    if (static_cast<std::uint64_t>(current) <= static_cast<std::uint64_t>(totalSent) / 16)
        return std::min(current * 2, maxSize);
    return current;
}

// What the delegate executor side knows. A generation number ties every delivery to the test
// run that produced it, so nothing of a cancelled or replaced run gets through.
struct Ndt7Client::Shared {
    explicit Shared(boost::asio::any_io_executor e) : executor(std::move(e)) {}

    template <class Call>
    void deliver(std::uint64_t runGeneration, Call&& call) {
        Ndt7ClientInteraction* target = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!running || runGeneration != generation)
                return;
            target = delegate;
        }
        if (target != nullptr)
            call(*target);
    }

    void complete(std::uint64_t runGeneration, std::optional<Ndt7Error> error) {
        Completion call;
        {
            std::lock_guard lock(mutex);
            if (!running || runGeneration != generation)
                return;
            running = false;
            call = std::move(completion);
        }
        if (call)
            call(std::move(error));
    }

    boost::asio::any_io_executor executor;
    std::mutex mutex;
    Ndt7ClientInteraction* delegate = nullptr;
    std::uint64_t generation = 0;
    bool running = false;
    Completion completion;
};

// One run of startTest on its own strand: Locate, then the directions, then the completion.
class Ndt7Client::Run : public std::enable_shared_from_this<Ndt7Client::Run> {
  public:
    Run(Ndt7Settings settings, std::shared_ptr<Shared> shared, std::uint64_t generation)
        : strand_(net::make_strand(IoLoop::context())),
          settings_(std::move(settings)),
          shared_(std::move(shared)),
          generation_(generation) {}

    void start(bool download, bool upload) {
        net::post(strand_,
                  [self = shared_from_this(), download, upload] { self->begin(download, upload); });
    }

    void abort() {
        net::post(strand_, [self = shared_from_this()] {
            self->aborted_ = true;
            // Local copies: finishing may drop the members' references mid-call.
            if (auto locate = self->locate_)
                locate->abort();
            if (auto direction = self->direction_)
                direction->abort();
            self->locate_.reset();
            self->finish(Ndt7Error{Ndt7ErrorCode::cancelled, kNdt7CancelledText});
        });
    }

  private:
    void begin(bool download, bool upload) {
        if (aborted_)
            return;
        download_ = download;
        upload_ = upload;
        if (settings_.server) {
            targets_ = {*settings_.server};
            tryTarget(0);
            return;
        }
        const std::string& base = settings_.locateUrl;
        if (base.empty()) {
            finish(Ndt7Error{Ndt7ErrorCode::locateFailed, "No Locate URL is configured"});
            return;
        }
        locate(ndt7LocateRequestUrl(base, settings_.clientName, settings_.clientVersion),
               kMaxLocateRedirects);
    }

    std::string userAgent() const { return settings_.clientName + "/" + settings_.clientVersion; }

    Expected<std::shared_ptr<ssl::context>, Ndt7Error> tlsFor(const Ndt7Url& url) {
        if (!url.secure())
            return std::shared_ptr<ssl::context>();
        if (!tls_) {
            auto made =
                makeTlsContext(settings_.skipTLSCertificateVerification, settings_.caBundle);
            if (!made)
                return unexpected(Ndt7Error{Ndt7ErrorCode::tlsFailed, made.error()});
            tls_ = made.value();
        }
        return tls_;
    }

    // Locate API v2: 200 lists servers, 204 means no capacity, 3xx is followed, else failure.
    void locate(const std::string& text, int redirectsLeft) {
        auto url = parseNdt7Url(text);
        if (!url || (url->scheme != "http" && url->scheme != "https")) {
            finish(Ndt7Error{Ndt7ErrorCode::locateFailed, "Invalid Locate URL " + text});
            return;
        }
        auto tls = tlsFor(*url);
        if (!tls) {
            finish(tls.error());
            return;
        }
        auto self = shared_from_this();
        locate_ = HttpGet::start(
            strand_, tls.value(), !settings_.skipTLSCertificateVerification, *url,
            {{"User-Agent", userAgent()}}, settings_.timeouts.ioTimeout,
            [self, from = *url, redirectsLeft](Expected<HttpGetResponse, Ndt7Error> result) {
                self->locate_.reset();
                if (self->aborted_)
                    return;
                if (!result) {
                    self->finish(result.error());
                    return;
                }
                self->located(from, result.value(), redirectsLeft);
            });
    }

    void located(const Ndt7Url& from, const HttpGetResponse& response, int redirectsLeft) {
        const unsigned status = response.status;
        if (status == 200) {
            auto targets = parseNdt7LocateResponse(response.body, settings_.scheme);
            if (!targets) {
                finish(Ndt7Error{Ndt7ErrorCode::locateFailed, targets.error()});
                return;
            }
            targets_ = std::move(targets.value());
            tryTarget(0);
            return;
        }
        if (status == 204) {
            finish(Ndt7Error{Ndt7ErrorCode::locateFailed,
                             "Locate has no ndt7 server with capacity (HTTP 204)"});
            return;
        }
        if (status >= 300 && status < 400 && !response.location.empty() && redirectsLeft > 0) {
            std::string next = response.location;
            if (next.front() == '/')
                next = from.scheme + "://" + from.hostHeader() + next;
            locate(next, redirectsLeft - 1);
            return;
        }
        finish(Ndt7Error{Ndt7ErrorCode::locateFailed,
                         "Locate answered HTTP " + std::to_string(status)});
    }

    // The first direction tries the servers in order until one accepts the WebSocket; the
    // second direction stays with that server.
    void tryTarget(std::size_t index) {
        const auto kind = download_ ? Ndt7TestKind::download : Ndt7TestKind::upload;
        const auto& target = targets_[index];
        auto self = shared_from_this();
        runDirection(
            kind, kind == Ndt7TestKind::download ? target.downloadUrl : target.uploadUrl,
            [self, index, kind](DirectionResult result) {
                if (!result.established && result.error && index + 1 < self->targets_.size()) {
                    self->tryTarget(index + 1);
                    return;
                }
                if (result.error) {
                    self->finish(std::move(result.error));
                    return;
                }
                if (kind == Ndt7TestKind::download && self->upload_) {
                    self->runDirection(
                        Ndt7TestKind::upload, self->targets_[index].uploadUrl,
                        [self](DirectionResult upload) { self->finish(std::move(upload.error)); });
                    return;
                }
                self->finish(std::nullopt);
            });
    }

    void runDirection(Ndt7TestKind kind, const std::string& text,
                      std::function<void(DirectionResult)> then) {
        if (aborted_)
            return;
        auto withMetadata = addNdt7QueryParameters(
            text,
            {{"client_name", settings_.clientName}, {"client_version", settings_.clientVersion}});
        auto url = parseNdt7Url(withMetadata);
        if (!url || (url->scheme != "ws" && url->scheme != "wss")) {
            then(DirectionResult{
                false, 0, Ndt7Error{Ndt7ErrorCode::connectionFailed, "Invalid test URL " + text}});
            return;
        }
        auto tls = tlsFor(*url);
        if (!tls) {
            then(DirectionResult{false, 0, tls.error()});
            return;
        }
        auto self = shared_from_this();
        DirectionEvents events;
        events.running = [self](Ndt7TestKind k, bool running) {
            self->deliver([k, running](Ndt7ClientInteraction& d) { d.test(k, running); });
        };
        events.measurement = [self](Ndt7Origin origin, Ndt7TestKind k, Ndt7Measurement m) {
            self->deliver([origin, k, m = std::move(m)](Ndt7ClientInteraction& d) {
                d.measurement(origin, k, m);
            });
        };
        direction_ =
            Direction::start(strand_, tls.value(), settings_, kind, *url, std::move(events),
                             [self, kind, then = std::move(then)](DirectionResult result) {
                                 self->direction_.reset();
                                 if (self->aborted_)
                                     return;
                                 if (result.error) {
                                     auto error = *result.error;
                                     self->deliver([kind, error](Ndt7ClientInteraction& d) {
                                         d.error(kind, error);
                                     });
                                 }
                                 then(std::move(result));
                             });
    }

    template <class Call>
    void deliver(Call call) {
        net::post(shared_->executor,
                  [shared = shared_, generation = generation_, call = std::move(call)]() mutable {
                      shared->deliver(generation, call);
                  });
    }

    void finish(std::optional<Ndt7Error> error) {
        if (finished_)
            return;
        finished_ = true;
        net::post(shared_->executor,
                  [shared = shared_, generation = generation_, error = std::move(error)] {
                      shared->complete(generation, error);
                  });
    }

    net::strand<net::io_context::executor_type> strand_;
    Ndt7Settings settings_;
    std::shared_ptr<Shared> shared_;
    std::uint64_t generation_;
    bool download_ = false;
    bool upload_ = false;
    bool aborted_ = false;
    bool finished_ = false;
    std::vector<Ndt7Target> targets_;
    std::shared_ptr<ssl::context> tls_;
    std::shared_ptr<HttpGet> locate_;
    std::shared_ptr<Direction> direction_;
};

Ndt7Client::Ndt7Client(Ndt7Settings settings)
    : Ndt7Client(std::move(settings), MainQueue::executor()) {}

Ndt7Client::Ndt7Client(Ndt7Settings settings, boost::asio::any_io_executor delegateExecutor)
    : settings_(std::move(settings)),
      shared_(std::make_shared<Shared>(std::move(delegateExecutor))) {}

Ndt7Client::~Ndt7Client() {
    cancel();
}

void Ndt7Client::setDelegate(Ndt7ClientInteraction* delegate) {
    std::lock_guard lock(shared_->mutex);
    shared_->delegate = delegate;
}

Ndt7ClientInteraction* Ndt7Client::delegate() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->delegate;
}

void Ndt7Client::startTest(bool download, bool upload, Completion completion) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->running) {
            net::post(shared_->executor, [completion = std::move(completion)] {
                if (completion)
                    completion(
                        Ndt7Error{Ndt7ErrorCode::alreadyRunning, "A test is already running"});
            });
            return;
        }
        shared_->running = true;
        generation = ++shared_->generation;
        shared_->completion = std::move(completion);
    }
    if (!download && !upload) {
        net::post(shared_->executor,
                  [shared = shared_, generation] { shared->complete(generation, std::nullopt); });
        return;
    }
    run_ = std::make_shared<Run>(settings_, shared_, generation);
    run_->start(download, upload);
}

void Ndt7Client::cancel() {
    Completion completion;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->running)
            return;
        shared_->running = false;
        ++shared_->generation;
        completion = std::move(shared_->completion);
    }
    if (run_)
        run_->abort();
    if (completion) {
        net::post(shared_->executor, [completion = std::move(completion)] {
            completion(Ndt7Error{Ndt7ErrorCode::cancelled, kNdt7CancelledText});
        });
    }
}

}  // namespace halvane
