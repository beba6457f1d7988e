#include "halvane/upnp/ssdp_discovery.hpp"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>

#include "halvane/base/text.hpp"
#include "halvane/platform/detail/dispatch.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/upnp/detail/ssdp_message.hpp"

namespace halvane {
namespace {

using boost::asio::ip::udp;

// The largest UDP payload over IPv4 is 65507 bytes: no answer is ever cut short.
constexpr std::size_t kDatagramCapacity = 65536;

std::chrono::steady_clock::duration searchTime(double seconds) {
    // Past a year a search is as good as endless; the cap keeps the conversion defined.
    constexpr double kMaxSeconds = 365.0 * 24 * 3600;
    if (!(seconds > 0))
        seconds = 0;
    if (seconds > kMaxSeconds)
        seconds = kMaxSeconds;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

long long wholeSeconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::seconds>(searchTime(seconds)).count();
}

// The sender of an IPv4 datagram, as dotted decimal.
std::string hostText(const udp::endpoint& sender) {
    auto bytes = sender.address().to_v4().to_bytes();
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

// errno values keep their std category, so callers can compare them with std::errc.
std::error_code toStd(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category())
        return {ec.value(), std::system_category()};
    if (ec.category() == boost::system::generic_category())
        return {ec.value(), std::generic_category()};
    return ec;
}

boost::system::error_code lastError() {
    return {errno, boost::system::system_category()};
}

// Binds the search to the deployment's Wi-Fi interface, if it names one: answers are taken only
// from it and the multicast leaves through it even where the default route points elsewhere.
boost::system::error_code bindToInterface(udp::socket& socket, const std::string& name) {
    unsigned index = ::if_nametoindex(name.c_str());
    if (index == 0)
        return lastError();
    // Unprivileged sockets may use SO_BINDTODEVICE since Linux 5.7.
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                     static_cast<socklen_t>(name.size())) != 0)
        return lastError();
    ip_mreqn request{};
    request.imr_ifindex = static_cast<int>(index);
    if (::setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &request,
                     sizeof request) != 0)
        return lastError();
    return {};
}

boost::system::error_code openSocket(udp::socket& socket, const std::string& interface) {
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (ec)
        return ec;
    socket.set_option(udp::socket::reuse_address(true), ec);
    if (ec)
        return ec;
    if (!interface.empty()) {
        ec = bindToInterface(socket, interface);
        if (ec)
            return ec;
    }
    // Port 0: an ephemeral port the answers come back to.
    socket.bind(udp::endpoint(udp::v4(), 0), ec);
    return ec;
}

}  // namespace

struct SSDPDiscovery::Search {
    explicit Search(const boost::asio::any_io_executor& executor) : socket(executor) {}
    udp::socket socket;
    std::array<char, kDatagramCapacity> buffer{};
    udp::endpoint sender;
};

struct SSDPDiscovery::State : std::enable_shared_from_this<SSDPDiscovery::State> {
    explicit State(SSDPDiscovery* o)
        : owner(o), executor(ThreadPool::shared().get_executor()), timer(executor) {}

    // Guards everything below and is held during every delegate call, so a stop() from another
    // thread returns only once no call is running, and a delegate may call stop() in place.
    std::recursive_mutex finishLock;
    SSDPDiscovery* owner;  // cleared by the destructor
    SSDPDiscoveryDelegate* delegate = nullptr;
    std::optional<udp::endpoint> destination;
    std::string interface;
    boost::asio::any_io_executor executor;
    boost::asio::steady_timer timer;  // the timed stop of the current search
    std::shared_ptr<Search> search;   // present while a search holds its socket
    std::uint64_t generation = 0;     // which search the timed stop belongs to
    bool hasFinished = false;

    void closeSearch() {
        if (!search)
            return;
        boost::system::error_code ignored;
        search->socket.close(ignored);
        search = nullptr;
    }

    void end(const std::optional<std::error_code>& error) {
        std::lock_guard lock(finishLock);
        bool wasFinished = hasFinished;
        hasFinished = true;
        if (wasFinished)
            return;
        closeSearch();
        if (delegate == nullptr || owner == nullptr)
            return;
        if (error) {
            delegate->discoveryDidFailWithError(*owner, *error);
        } else {
            delegate->discoveryDidFinish(*owner);
        }
    }

    void fail(const boost::system::error_code& ec) {
        log::debugOutput("Socket error: " + ec.message());
        end(toStd(ec));
    }

    void receiveNext(const std::shared_ptr<Search>& current) {
        std::weak_ptr<State> weak = shared_from_this();
        current->socket.async_receive_from(
            boost::asio::buffer(current->buffer), current->sender,
            [weak, current](const boost::system::error_code& ec, std::size_t length) {
                if (auto self = weak.lock())
                    self->onDatagram(current, ec, length);
            });
    }

    void onDatagram(const std::shared_ptr<Search>& current, const boost::system::error_code& ec,
                    std::size_t length) {
        std::lock_guard lock(finishLock);
        // A closed or replaced search: its end is already settled.
        if (owner == nullptr || current != search)
            return;
        if (ec) {
            fail(ec);
            return;
        }
        if (length > 0)
            deliver(current, std::string_view(current->buffer.data(), length));
        if (owner != nullptr && current == search)
            receiveNext(current);
    }

    void deliver(const std::shared_ptr<Search>& current, std::string_view bytes) {
        std::string host = hostText(current->sender);
        if (!isValidUtf8(bytes)) {
            log::debugOutput("Skipped a datagram from " + host + ": not UTF-8 text");
            return;
        }
        log::debugOutput("Received: " + std::string(bytes) + " from " + host);
        SSDPService service = SSDPService::fromResponse(std::move(host), bytes);
        if (delegate != nullptr)
            delegate->discoveryDidFindService(*owner, service);
    }

    void armTimedStop(double duration) {
        timer.expires_after(searchTime(duration));  // also cancels an earlier search's stop
        std::weak_ptr<State> weak = shared_from_this();
        timer.async_wait([weak, g = generation](const boost::system::error_code& ec) {
            if (ec)
                return;
            if (auto self = weak.lock())
                self->timedStop(g);
        });
    }

    void timedStop(std::uint64_t g) {
        std::lock_guard lock(finishLock);
        // Only the stop of the search it was set for: an earlier search's timer must not cut a
        // later search short.
        if (owner == nullptr || g != generation)
            return;
        owner->stop();
    }
};

SSDPDiscovery::SSDPDiscovery() : state_(std::make_shared<State>(this)) {}

SSDPDiscovery::~SSDPDiscovery() {
    std::lock_guard lock(state_->finishLock);
    state_->owner = nullptr;
    state_->delegate = nullptr;
    state_->closeSearch();
    state_->timer.cancel();
}

void SSDPDiscovery::setDelegate(SSDPDiscoveryDelegate* delegate) {
    std::lock_guard lock(state_->finishLock);
    state_->delegate = delegate;
}

void SSDPDiscovery::setDestination(std::optional<udp::endpoint> destination) {
    std::lock_guard lock(state_->finishLock);
    state_->destination = destination;
}

void SSDPDiscovery::setInterface(std::string name) {
    std::lock_guard lock(state_->finishLock);
    state_->interface = std::move(name);
}

bool SSDPDiscovery::isSearching() const {
    std::lock_guard lock(state_->finishLock);
    return state_->search != nullptr;
}

void SSDPDiscovery::discoverService(double duration, std::string_view searchTarget,
                                    std::int32_t port) {
    log::debugOutput("Start SSDP discovery for " + std::to_string(wholeSeconds(duration)) +
                     " duration...");
    State& s = *state_;
    std::lock_guard lock(s.finishLock);
    s.closeSearch();
    ++s.generation;
    s.hasFinished = false;
    if (s.delegate != nullptr)
        s.delegate->discoveryDidStart(*this);
    if (s.hasFinished)
        return;  // stopped from discoveryDidStart: nothing to open

    std::string request = ssdpSearchRequest(duration, searchTarget, port);
    s.armTimedStop(duration);

    if (port < 0 || port > 65535) {
        s.fail(boost::system::errc::make_error_code(boost::system::errc::invalid_argument));
        return;
    }
    auto search = std::make_shared<Search>(s.executor);
    if (auto ec = openSocket(search->socket, s.interface)) {
        s.fail(ec);
        return;
    }
    s.search = search;
    s.receiveNext(search);

    log::debugOutput("Send: " + request);
    udp::endpoint destination = s.destination.value_or(
        udp::endpoint(boost::asio::ip::make_address_v4(std::string(kSSDPMulticastAddress)),
                      static_cast<unsigned short>(port)));
    boost::system::error_code ec;
    search->socket.send_to(boost::asio::buffer(request), destination, 0, ec);
    if (ec)
        s.fail(ec);
}

void SSDPDiscovery::stop() {
    log::debugOutput("Stop SSDP discovery");
    endDiscovery(std::nullopt);
}

void SSDPDiscovery::endDiscovery(std::optional<std::error_code> error) {
    state_->end(error);
}

}  // namespace halvane
