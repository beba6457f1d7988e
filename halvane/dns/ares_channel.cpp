#include "halvane/dns/detail/ares_channel.hpp"

#include <sys/time.h>

#include <boost/asio/post.hpp>
#include <mutex>

#include "halvane/dns/detail/resolver_queue.hpp"

namespace halvane::dns {
namespace {

void initLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Per-try wait. c-ares doubles it on each round, so within our 3-second deadline a lost datagram
// is sent again once (at 1 s) and then given 2 s more, instead of the 5-second default that would
// let a single loss end the query.
constexpr int kTryTimeoutMs = 1000;
constexpr int kTries = 3;

}  // namespace

struct AresChannel::Watch {
    explicit Watch(const ResolverQueue::Executor& ex) : descriptor(ex) {}
    boost::asio::posix::stream_descriptor descriptor;
    ares_socket_t fd = ARES_SOCKET_BAD;
    bool wantRead = false;
    bool wantWrite = false;
    bool readPending = false;
    bool writePending = false;
    bool closed = false;

    // c-ares owns the socket: hand it back without closing it.
    void release() {
        closed = true;
        if (descriptor.is_open())
            descriptor.release();
    }
};

AresChannel::AresChannel() : timeout_(ResolverQueue::shared().executor()) {}

Expected<std::shared_ptr<AresChannel>, int> AresChannel::create(const std::string& servers) {
    initLibrary();
    std::shared_ptr<AresChannel> self(new AresChannel());

    ares_options options{};
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    options.sock_state_cb = &AresChannel::sockState;
    options.sock_state_cb_data = self.get();
    options.timeout = kTryTimeoutMs;
    options.tries = kTries;
    char lookups[] = "b";
    if (!servers.empty()) {
        // Only the given server answers: no hosts file, no search domains from resolv.conf.
        mask |= ARES_OPT_LOOKUPS | ARES_OPT_DOMAINS;
        options.lookups = lookups;
        options.domains = nullptr;
        options.ndomains = 0;
    }
    int status = ares_init_options(&self->channel_, &options, mask);
    if (status != ARES_SUCCESS) {
        self->channel_ = nullptr;
        return unexpected(status);
    }
    if (!servers.empty()) {
        status = ares_set_servers_ports_csv(self->channel_, servers.c_str());
        if (status != ARES_SUCCESS)
            return unexpected(status);  // the destructor ends the channel
    }
    return self;
}

AresChannel::~AresChannel() {
    // Reached only when no handler holds us any more, so no wait is pending.
    if (channel_ != nullptr)
        ares_destroy(channel_);
    for (auto& [fd, watch] : watches_)
        watch->release();
}

void AresChannel::sockState(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<AresChannel*>(data)->onSockState(fd, readable != 0, writable != 0);
}

void AresChannel::onSockState(ares_socket_t fd, bool readable, bool writable) {
    auto it = watches_.find(fd);
    if (!readable && !writable) {
        // c-ares is about to close the socket; stop watching it first.
        if (it != watches_.end()) {
            it->second->release();
            watches_.erase(it);
        }
        return;
    }
    if (it == watches_.end()) {
        auto watch = std::make_shared<Watch>(ResolverQueue::shared().executor());
        watch->fd = fd;
        boost::system::error_code ec;
        watch->descriptor.assign(fd, ec);
        if (ec)
            return;  // unwatchable; the query ends by c-ares' time-out or our deadline
        it = watches_.emplace(fd, std::move(watch)).first;
    }
    it->second->wantRead = readable;
    it->second->wantWrite = writable;
    arm(it->second);
}

void AresChannel::arm(const std::shared_ptr<Watch>& watch) {
    if (watch->closed || closed_)
        return;
    auto self = shared_from_this();
    if (watch->wantRead && !watch->readPending) {
        watch->readPending = true;
        watch->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                     [self, watch](const boost::system::error_code& ec) {
                                         watch->readPending = false;
                                         if (ec || watch->closed || self->closed_)
                                             return;
                                         self->process(watch->fd, ARES_SOCKET_BAD);
                                         self->arm(watch);
                                     });
    }
    if (watch->wantWrite && !watch->writePending) {
        watch->writePending = true;
        watch->descriptor.async_wait(boost::asio::posix::descriptor_base::wait_write,
                                     [self, watch](const boost::system::error_code& ec) {
                                         watch->writePending = false;
                                         if (ec || watch->closed || self->closed_)
                                             return;
                                         self->process(ARES_SOCKET_BAD, watch->fd);
                                         self->arm(watch);
                                     });
    }
}

void AresChannel::process(ares_socket_t readFd, ares_socket_t writeFd) {
    ares_process_fd(channel_, readFd, writeFd);
    if (!closed_)
        armTimeout();
}

void AresChannel::armTimeout() {
    if (closed_)
        return;
    timeval tv{};
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
        timeout_.cancel();
        return;
    }
    timeout_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timeout_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->closed_)
            return;
        // Both sockets bad: c-ares only checks its retransmission deadlines.
        self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
}

void AresChannel::close(std::shared_ptr<AresChannel> channel) {
    if (!channel)
        return;
    channel->closed_ = true;
    channel->timeout_.cancel();
    boost::asio::post(ResolverQueue::shared().executor(),
                      [channel = std::move(channel)] { channel->destroy(); });
}

void AresChannel::destroy() {
    if (channel_ != nullptr) {
        ares_destroy(channel_);  // calls sockState(fd, 0, 0) for every socket it closes
        channel_ = nullptr;
    }
    for (auto& [fd, watch] : watches_)
        watch->release();
    watches_.clear();
    context_.reset();
}

}  // namespace halvane::dns
