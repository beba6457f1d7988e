#include "halvane/dns/detail/reverse_lookup.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <memory>

#include "halvane/dns/detail/ares_channel.hpp"
#include "halvane/dns/detail/resolver.hpp"
#include "halvane/dns/detail/resolver_queue.hpp"
#include "halvane/platform/log.hpp"
#include "halvane/platform/timer.hpp"

namespace halvane {
namespace detail {

struct ReverseQuery {
    std::string numeric;
    std::function<void(std::string)> completion;
    std::shared_ptr<dns::AresChannel> channel;
    std::shared_ptr<Timer> timer;

    // ResolverQueue only. The first outcome wins; the channel closes afterwards.
    void finish(std::string name) {
        if (!completion)
            return;
        auto handler = std::move(completion);
        completion = nullptr;
        if (timer) {
            timer->invalidate();
            timer.reset();
        }
        dns::AresChannel::close(std::move(channel));
        channel.reset();
        handler(std::move(name));
    }

    // ResolverQueue only: the same end without the completion.
    void cancel() {
        completion = nullptr;
        if (timer) {
            timer->invalidate();
            timer.reset();
        }
        dns::AresChannel::close(std::move(channel));
        channel.reset();
    }
};

}  // namespace detail

namespace {

using detail::ReverseQuery;

void hostCallback(void* arg, int status, int /*timeouts*/, hostent* host) {
    if (status == ARES_ECANCELLED || status == ARES_EDESTRUCTION)
        return;
    auto* query = static_cast<ReverseQuery*>(arg);
    if (status == ARES_SUCCESS && host != nullptr && host->h_name != nullptr &&
        host->h_name[0] != 0) {
        query->finish(host->h_name);
    } else {
        // No PTR record, or no answer: the numeric form, as getnameinfo gives without
        // NI_NAMEREQD.
        query->finish(query->numeric);
    }
}

}  // namespace

void ReverseLookup::cancel() {
    if (cancelled_.exchange(true))
        return;
    ResolverQueue::shared().async([self = shared_from_this()] {
        if (auto query = self->query_.lock())
            query->cancel();
    });
}

std::shared_ptr<ReverseLookup> reverseLookup(const std::string& address,
                                             std::function<void(std::string)> completion,
                                             std::chrono::milliseconds timeout) {
    auto handle = std::make_shared<ReverseLookup>();
    ResolverQueue::shared().async([handle, address, completion = std::move(completion),
                                   timeout]() mutable {
        if (handle->cancelled())
            return;
        in_addr v4{};
        in6_addr v6{};
        int family = AF_UNSPEC;
        const void* bytes = nullptr;
        int length = 0;
        if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
            family = AF_INET;
            bytes = &v4;
            length = sizeof(v4);
        } else if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
            family = AF_INET6;
            bytes = &v6;
            length = sizeof(v6);
        } else {
            log::standardOutput("Unable to reverse ip: " + address);
            completion(address);
            return;
        }
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(family, bytes, text, sizeof(text));

        auto query = std::make_shared<ReverseQuery>();
        handle->query_ = query;
        query->numeric = text;
        query->completion = std::move(completion);
        auto channel = dns::AresChannel::create(Resolver::defaultNameServers());
        if (!channel) {
            query->finish(query->numeric);
            return;
        }
        query->channel = channel.value();
        // The channel keeps the query alive for its callbacks; the query lets go of the channel
        // when it finishes, so no cycle outlives the look-up.
        query->channel->setContext(query);
        std::weak_ptr<ReverseQuery> weak = query;
        query->timer = Timer::scheduled(ResolverQueue::shared().executor(), timeout, false, [weak] {
            if (auto q = weak.lock())
                q->finish(q->numeric);
        });
        auto keep = query->channel;
        ares_gethostbyaddr(keep->get(), bytes, length, family, &hostCallback, query.get());
        if (query->channel)
            query->channel->kick();
    });
    return handle;
}

}  // namespace halvane
