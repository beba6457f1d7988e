#include "halvane/device/detail/ndt7_stream.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "halvane/clients/detail/trust_store.hpp"

namespace halvane::ndt7_detail {
namespace {

// OpenSSL frees a thread's error queue and random generators when the thread ends, but only
// until its own exit handler has run. Initialised here, before the shared pool exists, its
// handler runs after the pool's threads have ended, so nothing they used is left behind.
[[maybe_unused]] const bool openSslInitialised = OPENSSL_init_ssl(0, nullptr) == 1;

}  // namespace

Expected<std::shared_ptr<ssl::context>, std::string> makeTlsContext(bool skipVerification,
                                                                    const std::string& caBundle) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1);
    if (skipVerification) {
        context->set_verify_mode(ssl::verify_none);
        return context;
    }
    // The system's certificates and the deployment's, parsed once per process.
    auto store = sharedTrustStore(caBundle);
    if (!store)
        return unexpected(store.error());
    SSL_CTX_set1_cert_store(context->native_handle(), store->get());
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

std::string describe(const boost::system::error_code& ec) {
    return ec.message();
}

std::int64_t unacknowledgedBytes(int fd) {
    // SIOCOUTQ on TCP is write_seq - snd_una (net/ipv4/tcp.c, tcp_ioctl): every byte not yet
    // acknowledged, whether still queued, in a qdisc or on the wire.
    int queued = 0;
    if (fd < 0 || ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return queued;
}

struct Watchdog::State : std::enable_shared_from_this<Watchdog::State> {
    explicit State(net::any_io_executor executor) : timer(std::move(executor)) {}

    void wait(Clock::time_point due) {
        timer.expires_at(due);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || !self->active)
                return;
            auto deadline = self->last + self->timeout;
            if (Clock::now() < deadline) {
                self->wait(deadline);
                return;
            }
            self->active = false;
            auto action = std::move(self->expired);
            self->expired = nullptr;
            if (action)
                action();
        });
    }

    net::steady_timer timer;
    Clock::time_point last;
    std::chrono::milliseconds timeout{0};
    std::function<void()> expired;
    bool active = false;
};

Watchdog::Watchdog(net::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

Watchdog::~Watchdog() {
    stop();
}

void Watchdog::start(std::chrono::milliseconds timeout, std::function<void()> expired) {
    state_->timeout = timeout;
    state_->expired = std::move(expired);
    state_->last = Clock::now();
    state_->active = true;
    state_->wait(state_->last + timeout);
}

void Watchdog::touch() {
    state_->last = Clock::now();
}

void Watchdog::stop() {
    state_->active = false;
    // Drops what the callback holds (its owner), breaking the cycle through the timer.
    state_->expired = nullptr;
    state_->timer.cancel();
}

}  // namespace halvane::ndt7_detail
