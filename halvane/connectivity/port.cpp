#include "halvane/connectivity/detail/port.hpp"

#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "halvane/connectivity/detail/udp_probe.hpp"
#include "halvane/platform/detail/dispatch.hpp"
#include "halvane/platform/log.hpp"

namespace halvane {
namespace {

// A dotted-quad IPv4 literal and nothing else: no names, no IPv6, no shortened forms.
std::optional<boost::asio::ip::address_v4> parseIPv4(const std::string& host) {
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1)
        return std::nullopt;
    return boost::asio::ip::address_v4(ntohl(address.s_addr));
}

}  // namespace

std::optional<std::uint16_t> parsePortNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> portStateText(PortState state) {
    switch (state) {
        case PortState::open:
            return "open";
        case PortState::closed:
            return "closed";
        case PortState::noAnswer:
            return "no answer";
        case PortState::notChecked:
            break;
    }
    return std::nullopt;
}

// The sockets of one check. Their operations run on the connection's own strand of the shared
// pool, so the caller never waits and a cancel cannot race the connect's completion.
struct Port::Connection {
    explicit Connection(bool tcp)
        : isTcp(tcp),
          strand(boost::asio::make_strand(ThreadPool::shared())),
          tcpSocket(strand),
          udpSocket(strand) {}

    const bool isTcp;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
    boost::asio::ip::tcp::socket tcpSocket;
    boost::asio::ip::udp::socket udpSocket;
    std::vector<std::uint8_t> request;  // UDP: what is sent
    std::array<std::uint8_t, 1500> answer{};
    bool cancelled = false;  // strand only

    std::optional<std::uint16_t> remotePort() {
        boost::system::error_code ec;
        std::uint16_t port =
            isTcp ? tcpSocket.remote_endpoint(ec).port() : udpSocket.remote_endpoint(ec).port();
        if (ec)
            return std::nullopt;
        return port;
    }
    void close() {
        cancelled = true;
        boost::system::error_code ignored;
        tcpSocket.close(ignored);
        udpSocket.close(ignored);
    }
};

namespace {

// What an error of a check says of the port: refused (TCP RST, or ICMP port unreachable on a
// connected UDP socket) is closed; anything else (no route, host unreachable...) is no answer.
PortState stateOfError(const boost::system::error_code& ec) {
    return ec == boost::asio::error::connection_refused ? PortState::closed : PortState::noAnswer;
}

std::uint16_t nextQueryId() {
    static std::atomic<std::uint16_t> id{
        static_cast<std::uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    return id.fetch_add(1);
}

}  // namespace

std::shared_ptr<Port> Port::create(PortListEntry entry) {
    return std::shared_ptr<Port>(new Port(std::move(entry)));
}

Port::Port(PortListEntry entry)
    : port_(std::move(entry.port)),
      portType_(std::move(entry.portType)),
      description_(std::move(entry.description)) {}

Port::~Port() {
    forceCancel();
}

void Port::checkPort(const std::string& host) {
    log::standardOutput("Check port " + port_);
    auto number = parsePortNumber(port_);
    auto address = parseIPv4(host);
    std::shared_ptr<Connection> connection;
    if (number && address) {
        // Exactly "TCP" selects TCP; any other text, other letter cases included, is UDP.
        connection = std::make_shared<Connection>(portType_ == "TCP");
        if (!connection->isTcp)
            connection->request = udpProbe(*number, host, nextQueryId());
    }
    std::shared_ptr<Connection> replaced;
    {
        // A new check's snapshot says nothing of the last one's outcome (perhaps another
        // router); under the lock, so that the last one's late outcome cannot land after this.
        std::lock_guard lock(mutex_);
        replaced = std::exchange(connection_, connection);
        portStatus_ = false;
        portState_ = connection ? PortState::noAnswer : PortState::notChecked;
    }
    if (!connection)
        log::standardOutput("Error checking port " + port_);
    // An earlier check's connection would never be read again: it must not stay open either.
    if (replaced)
        boost::asio::post(replaced->strand, [replaced] { replaced->close(); });
    if (!connection)
        return;
    std::weak_ptr<Port> weak = weak_from_this();
    boost::asio::post(connection->strand, [weak, connection, address = *address, port = *number] {
        if (connection->cancelled)
            return;
        // The outcome of the check: taken once, then the socket is closed.
        auto outcome = [weak, connection](const boost::system::error_code& ec) {
            if (connection->cancelled)
                return;  // force-cancelled: no outcome
            PortState state = PortState::open;
            std::optional<std::uint16_t> remote;
            if (ec) {
                log::standardOutput("Port failed " + ec.message());
                state = stateOfError(ec);
            } else {
                log::standardOutput("Port ready");
                remote = connection->remotePort();
            }
            if (auto self = weak.lock())
                self->taken(connection, state, remote);
            // The result is taken: a router that serves one connection at a time must not
            // find this one still holding it when the quality step asks it.
            connection->close();
        };
        if (connection->isTcp) {
            connection->tcpSocket.async_connect({address, port}, outcome);
            return;
        }
        // connect(2) on UDP only picks the route and the peer; the answer to the request (or the
        // host's "port unreachable", reported on this socket) is what tells.
        connection->udpSocket.async_connect(
            {address, port}, [connection, outcome](const boost::system::error_code& ec) {
                if (connection->cancelled)
                    return;
                if (ec) {
                    outcome(ec);
                    return;
                }
                connection->udpSocket.async_send(
                    boost::asio::buffer(connection->request),
                    [connection, outcome](const boost::system::error_code& sent, std::size_t) {
                        if (connection->cancelled)
                            return;
                        if (sent) {
                            outcome(sent);
                            return;
                        }
                        connection->udpSocket.async_receive(
                            boost::asio::buffer(connection->answer),
                            [outcome](const boost::system::error_code& received, std::size_t) {
                                // Any datagram from the port is an answer, whatever it says.
                                outcome(received);
                            });
                    });
            });
    });
}

void Port::taken(const std::shared_ptr<Connection>& connection, PortState state,
                 std::optional<std::uint16_t> remotePort) {
    std::lock_guard lock(mutex_);
    if (connection_ != connection)
        return;  // the service stopped meanwhile, or a later check replaced this one
    connection_.reset();
    if (state != PortState::open) {
        portState_ = state;
        return;
    }
    if (!remotePort)
        return;  // connected, yet no peer to compare: nothing learnt
    // Compared as numbers: "+80" and "080" name port 80 and are open when 80 is.
    auto wanted = parsePortNumber(port_);
    const bool open = wanted.has_value() && *wanted == *remotePort;
    portStatus_ = open;
    if (open)
        portState_ = PortState::open;
}

void Port::forceCancel() {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = std::move(connection_);
        connection_.reset();
    }
    if (!connection)
        return;
    boost::asio::post(connection->strand, [connection] { connection->close(); });
}

bool Port::hasConnection() const {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}

}  // namespace halvane
