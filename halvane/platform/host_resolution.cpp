#include "halvane/platform/detail/host_resolution.hpp"

#include <netdb.h>

#include <boost/asio/post.hpp>

#include "halvane/platform/detail/dispatch.hpp"

namespace halvane {

HostResolution::Result HostResolution::resolveNow(const std::string& host) {
    if (auto numeric = SocketAddress::fromNumericHost(host))
        return std::vector<SocketAddress>{*numeric};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One entry per address: without a socket type getaddrinfo repeats each for TCP, UDP, raw.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    int status = getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (status != 0)
        return unexpected(status);
    std::vector<SocketAddress> addresses;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6)
            addresses.emplace_back(ai->ai_addr, ai->ai_addrlen);
    }
    freeaddrinfo(list);
    return addresses;
}

std::shared_ptr<HostResolution> HostResolution::start(std::string host,
                                                      boost::asio::any_io_executor executor,
                                                      Completion completion) {
    auto resolution = std::make_shared<HostResolution>();
    auto deliver = [resolution, executor, completion = std::move(completion)](Result result) {
        boost::asio::post(executor, [resolution, completion, result = std::move(result)]() {
            if (!resolution->cancelled_)
                completion(result);
        });
    };
    if (SocketAddress::fromNumericHost(host)) {
        deliver(resolveNow(host));
    } else {
        ThreadPool::post(
            [host = std::move(host), deliver = std::move(deliver)] { deliver(resolveNow(host)); });
    }
    return resolution;
}

}  // namespace halvane
