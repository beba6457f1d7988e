#include "halvane/lanscan/mdns_browser.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>

#include "halvane/lanscan/detail/dns_message.hpp"
#include "halvane/lanscan/detail/mdns_browse_session.hpp"
#include "halvane/lansweep/detail/lan_properties.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t mdnsPort = 5353;
const asio::ip::address_v4 mdnsGroup = asio::ip::make_address_v4("224.0.0.251");
// RFC 6762 section 17: a Multicast DNS packet may be up to 9000 bytes.
constexpr std::size_t maxPacket = 9000;
constexpr auto tickInterval = 100ms;

// Seconds as a duration the timers accept: nothing negative, NaN or beyond a day.
Clock::duration secondsToDuration(double seconds) {
    if (!(seconds > 0))
        return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 86400.0)));
}

// The one log line of a search that could not start, with the error as a small dictionary.
void logDidNotSearch(int error) {
    log::systemLog("MDNSBrowser: didNotSearch {errorCode = " + std::to_string(error) +
                   "; errorDomain = 1;}");
}

}  // namespace

class MDNSBrowser::Impl : public std::enable_shared_from_this<Impl> {
  public:
    Impl(double resolveTimeout, std::string wifiInterface)
        : resolveTimeout_(secondsToDuration(resolveTimeout)),
          wifiInterface_(std::move(wifiInterface)),
          socket_(MainQueue::context()),
          random_(std::random_device{}()) {}

    bool browsing() const { return static_cast<bool>(completion_); }
    bool destroyed() const { return destroyed_; }

    void start(double timeout, Completion completion, ServicesListener services,
               BrowseOptions options) {
        completion_ = std::move(completion);
        services_ = std::move(services);
        options_ = options;
        ++generation_;
        session_.emplace(Clock::now(), resolveTimeout_, options.allTypes);
        int error = openSocket();
        std::weak_ptr<Impl> weak = weak_from_this();
        budgetTimer_ = Timer::scheduled(secondsToDuration(timeout), false, [weak] {
            if (auto self = weak.lock())
                self->finish();
        });
        if (error != 0) {
            // No socket: every search fails to start; the browse still ends with the budget.
            for (std::size_t i = 0; i < mdnsServiceTypes.size(); ++i)
                logDidNotSearch(error);
            return;
        }
        tickTimer_ = Timer::scheduled(tickInterval, true, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            self->sendDue();
            if (self->options_.endWhenSettled && self->session_ &&
                self->session_->settled(Clock::now()))
                self->finish();
        });
        sendDue();
    }

    // The budget ran out: stop everything and hand over what was found.
    void finish() {
        if (!completion_)
            return;
        auto completion = std::move(completion_);
        completion_ = nullptr;
        auto services = std::move(services_);
        services_ = nullptr;
        std::map<std::string, std::string> names;
        std::vector<MDNSServiceFound> found;
        if (session_) {
            const auto& stats = session_->stats();
            log::debugOutput("MDNSBrowser: " + std::to_string(stats.found) + " service(s) found, " +
                             std::to_string(stats.resolved) + " resolved, " +
                             std::to_string(stats.failed) + " not resolved");
            names = session_->takeNamesByIP();
            found = session_->takeServices();
        }
        stopAll();
        if (services)
            services(std::move(found));
        completion(std::move(names));
    }

    // The browser is going away: stop without a completion, and take no new browse.
    void shutdown() {
        destroyed_ = true;
        completion_ = nullptr;
        stopAll();
    }

  private:
    void stopAll() {
        if (budgetTimer_)
            budgetTimer_->invalidate();
        if (tickTimer_)
            tickTimer_->invalidate();
        budgetTimer_.reset();
        tickTimer_.reset();
        boost::system::error_code ignored;
        socket_.close(ignored);
        session_.reset();
        receiving_ = false;
        ++generation_;
    }

    // An ephemeral port, never 5353: the responders then answer by unicast to it (RFC 6762
    // section 6.7), and we do not compete with a resident responder for the port.
    int openSocket() {
        auto name = LANProperties::wifiInterface(wifiInterface_);
        unsigned index = name ? if_nametoindex(name->c_str()) : 0;
        if (index == 0)
            return ENODEV;
        boost::system::error_code ec;
        socket_.open(udp::v4(), ec);
        if (!ec)
            socket_.bind({asio::ip::address_v4::any(), 0}, ec);
        if (ec)
            return ec.value();
        // Queries leave through the Wi-Fi interface whatever the routing table says.
        ip_mreqn request{};
        request.imr_ifindex = static_cast<int>(index);
        if (setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &request,
                       sizeof request) != 0) {
            int error = errno;
            socket_.close(ec);
            return error;
        }
        socket_.set_option(asio::ip::multicast::hops(255), ec);  // RFC 6762 section 11
        return 0;
    }

    void sendDue() {
        if (!session_ || !socket_.is_open())
            return;
        if (!receiving_)
            receive();
        for (const auto& query : session_->due(Clock::now())) {
            // RFC 6762 section 6.7 asks a one-shot querier for a non-zero ID; the answer echoes it.
            auto id = static_cast<std::uint16_t>(
                std::uniform_int_distribution<unsigned>(1, 0xFFFF)(random_));
            auto bytes = mdns::buildQuery(id, {query.question});
            if (!bytes)
                continue;
            boost::system::error_code ec;
            socket_.send_to(asio::buffer(*bytes), udp::endpoint(mdnsGroup, mdnsPort), 0, ec);
            if (ec && query.startsSearch)
                logDidNotSearch(ec.value());
        }
    }

    void receive() {
        receiving_ = true;
        socket_.async_receive_from(
            asio::buffer(buffer_), sender_,
            [self = shared_from_this(), generation = generation_](
                const boost::system::error_code& ec, std::size_t size) {
                if (generation != self->generation_ || !self->socket_.is_open())
                    return;  // a browse that has ended
                self->receiving_ = false;
                // After a receive error the next tick reads again, so a lasting error cannot
                // spin the main queue.
                if (ec)
                    return;
                self->received(size);  // may already read again through sendDue
                if (!self->receiving_)
                    self->receive();
            });
    }

    void received(std::size_t size) {
        // RFC 6762 section 6: a response that does not come from port 5353 is not mDNS.
        if (sender_.port() != mdnsPort || !session_)
            return;
        auto message = mdns::parseDnsMessage(std::span(buffer_.data(), size));
        // Section 18: only responses, opcode 0 and rcode 0 count; the rest is silently ignored.
        if (!message || !message->isResponse() || message->opcode() != 0 || message->rcode() != 0)
            return;
        session_->handle(*message, Clock::now());
        sendDue();  // ask at once for what the response left missing
    }

    Clock::duration resolveTimeout_;
    const std::string wifiInterface_;
    Completion completion_;  // present while a browse runs
    BrowseOptions options_;
    ServicesListener services_;
    std::shared_ptr<Timer> budgetTimer_;
    std::shared_ptr<Timer> tickTimer_;
    std::optional<MDNSBrowseSession> session_;
    udp::socket socket_;
    udp::endpoint sender_;
    std::array<std::uint8_t, maxPacket> buffer_{};
    std::mt19937 random_;
    unsigned generation_ = 0;
    bool receiving_ = false;
    bool destroyed_ = false;
};

MDNSBrowser::MDNSBrowser(double resolveTimeout, std::string wifiInterface)
    : impl_(std::make_shared<Impl>(resolveTimeout, std::move(wifiInterface))) {}

MDNSBrowser::~MDNSBrowser() {
    auto impl = impl_;
    MainQueue::sync([impl] { impl->shutdown(); });
}

void MDNSBrowser::browse(double timeout, Completion completion, ServicesListener services,
                         BrowseOptions options) {
    if (!completion)
        completion = [](std::map<std::string, std::string>) {};
    std::weak_ptr<Impl> weak = impl_;
    MainQueue::post([weak, timeout, options, completion = std::move(completion),
                     services = std::move(services)]() mutable {
        auto impl = weak.lock();
        if (!impl || impl->destroyed() || impl->browsing()) {
            if (services)
                services({});
            completion({});
            return;
        }
        impl->start(timeout, std::move(completion), std::move(services), options);
    });
}

bool MDNSBrowser::isBrowsing() const {
    return impl_->browsing();
}

}  // namespace halvane
