#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "halvane/connectivity/detail/port.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;

namespace {

// A TCP socket on 127.0.0.1: listening (an open port) or only bound and then closed (a port
// that refuses).
class LoopbackTcpPort {
  public:
    explicit LoopbackTcpPort(bool listening) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (listening) {
            listen(fd_, 8);
        } else {
            close(fd_);
            fd_ = -1;
        }
    }
    ~LoopbackTcpPort() {
        if (accepted_ >= 0)
            close(accepted_);
        if (fd_ >= 0)
            close(fd_);
    }
    std::string port() const { return std::to_string(port_); }

    // The peer of our check: accepted once, then watched for the check's close.
    bool accept() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return false;
        accepted_ = ::accept(fd_, nullptr, nullptr);
        return accepted_ >= 0;
    }
    // True when the peer closed within `wait`.
    bool peerClosed(std::chrono::milliseconds wait) {
        pollfd p{accepted_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1)
            return false;
        char byte = 0;
        return recv(accepted_, &byte, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
    int accepted_ = -1;
    std::uint16_t port_ = 0;
};

// A UDP socket on 127.0.0.1 that either answers every datagram with one of its own, or reads
// nothing and stays silent.
class LoopbackUdpPort {
  public:
    explicit LoopbackUdpPort(bool answering) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        if (answering)
            thread_ = std::thread([this] { answer(); });
    }
    ~LoopbackUdpPort() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    std::string port() const { return std::to_string(port_); }
    int datagramsSeen() const { return seen_.load(); }

  private:
    void answer() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            char buffer[1500];
            sockaddr_in peer{};
            socklen_t length = sizeof(peer);
            if (recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&peer),
                         &length) < 0) {
                continue;
            }
            ++seen_;
            sendto(fd_, "x", 1, 0, reinterpret_cast<sockaddr*>(&peer), length);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> seen_{0};
    std::thread thread_;
};

std::shared_ptr<Port> makePort(std::string port, std::string type) {
    return Port::create({std::move(port), std::move(type), "test port"});
}

}  // namespace

TEST(PortNumber, ParsesOnlyPlainDecimalPortNumbers) {
    struct Row {
        const char* text;
        std::optional<std::uint16_t> value;
    };
    const Row rows[] = {
        {"80", 80},
        {"+80", 80},
        {"080", 80},
        {"1", 1},
        {"65535", 65535},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"0", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++80", std::nullopt},
        {"-1", std::nullopt},
        {"-80", std::nullopt},
        {"8a", std::nullopt},
        {"http", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"0x50", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(parsePortNumber(row.text), row.value) << '"' << row.text << '"';
}

TEST(Port, OpenTcpPortBecomesReady) {
    LoopbackTcpPort open(true);
    test::LogCapture logs;
    for (const std::string& text : {open.port(), "+" + open.port(), "0" + open.port()}) {
        SCOPED_TRACE(text);
        auto port = makePort(text, "TCP");
        port->checkPort("127.0.0.1");
        EXPECT_TRUE(test::waitUntil([&] { return port->portStatus(); }, 5s));
        EXPECT_EQ(port->portState(), PortState::open);
        EXPECT_TRUE(logs.contains("Check port " + text));
    }
    EXPECT_TRUE(logs.contains("Port ready"));
}

TEST(Port, RefusedTcpPortStaysFalseAndSaysWhy) {
    LoopbackTcpPort closed(false);
    test::LogCapture logs;
    auto port = makePort(closed.port(), "TCP");
    port->checkPort("127.0.0.1");
    ASSERT_TRUE(test::waitUntil([&] { return logs.containsPrefix("Port failed "); }, 5s));
    EXPECT_TRUE(logs.contains("Port failed Connection refused"));
    EXPECT_FALSE(port->portStatus());
    EXPECT_TRUE(test::waitUntil([&] { return port->portState() == PortState::closed; }, 5s));
    EXPECT_FALSE(logs.contains("Port ready"));
}

TEST(Port, EveryTypeButExactlyTcpIsUdp) {
    // A port that answers on UDP and refuses TCP.
    LoopbackUdpPort answering(true);
    for (const char* type : {"UDP", "tcp", "Tcp", "TCP ", ""}) {
        SCOPED_TRACE(type);
        auto port = makePort(answering.port(), type);
        port->checkPort("127.0.0.1");
        EXPECT_TRUE(test::waitUntil([&] { return port->portStatus(); }, 5s));
        EXPECT_EQ(port->portState(), PortState::open);
    }
    auto tcp = makePort(answering.port(), "TCP");
    tcp->checkPort("127.0.0.1");
    EXPECT_TRUE(test::waitUntil([&] { return tcp->portState() == PortState::closed; }, 5s));
}

TEST(Port, AUdpPortIsOpenOnlyWhenSomethingAnswers) {
    // A connected UDP socket "succeeds" towards any port: only an answer makes it open, the
    // host's port unreachable makes it closed, silence stays no answer.
    LoopbackUdpPort answering(true);
    LoopbackUdpPort silent(false);
    LoopbackTcpPort nothing(false);  // its number is free on UDP too, most likely: refused
    struct Row {
        std::string port;
        PortState state;
    };
    const Row rows[] = {{answering.port(), PortState::open},
                        {nothing.port(), PortState::closed},
                        {silent.port(), PortState::noAnswer}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.port);
        auto port = makePort(row.port, "UDP");
        EXPECT_EQ(port->portState(), PortState::notChecked);
        port->checkPort("127.0.0.1");
        if (row.state == PortState::noAnswer) {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(port->hasConnection());  // still listening for an answer
        } else {
            ASSERT_TRUE(test::waitUntil([&] { return !port->hasConnection(); }, 5s));
        }
        EXPECT_EQ(port->portState(), row.state);
        EXPECT_EQ(port->portStatus(), row.state == PortState::open);
    }
    EXPECT_EQ(answering.datagramsSeen(), 1);
}

TEST(Port, StatesAsTheRecordWritesThem) {
    EXPECT_EQ(portStateText(PortState::open), "open");
    EXPECT_EQ(portStateText(PortState::closed), "closed");
    EXPECT_EQ(portStateText(PortState::noAnswer), "no answer");
    EXPECT_EQ(portStateText(PortState::notChecked), std::nullopt);
}

TEST(Port, RejectedPortTextsAndHostsNeverConnect) {
    struct Row {
        const char* port;
        const char* host;
    };
    const Row rows[] = {
        {"", "127.0.0.1"},   {"http", "127.0.0.1"},  {"65536", "127.0.0.1"},
        {"-1", "127.0.0.1"}, {"0", "127.0.0.1"},     {"8 0", "127.0.0.1"},
        {"80", "localhost"}, {"80", "::1"},          {"80", "127.1"},
        {"80", ""},          {"80", "127.0.0.1:80"}, {"80", " 127.0.0.1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.port) + " @ " + row.host);
        test::LogCapture logs;
        auto port = makePort(row.port, "TCP");
        port->checkPort(row.host);
        EXPECT_TRUE(logs.contains("Check port " + std::string(row.port)));
        EXPECT_TRUE(logs.contains("Error checking port " + std::string(row.port)));
        EXPECT_FALSE(port->portStatus());
        EXPECT_EQ(port->portState(), PortState::notChecked);  // nothing was sent
        EXPECT_FALSE(port->hasConnection());
    }
}

TEST(Port, ARejectedRecheckClearsAnEarlierSuccess) {
    LoopbackTcpPort open(true);
    auto port = makePort(open.port(), "TCP");
    port->checkPort("127.0.0.1");
    ASSERT_TRUE(test::waitUntil([&] { return port->portStatus(); }, 5s));
    port->checkPort("router.local");
    EXPECT_FALSE(port->portStatus());
}

TEST(Port, AConnectionIsClosedAsSoonAsItIsReady) {
    // A router whose web server serves one connection at a time must not be held by a check
    // whose result is already known.
    LoopbackTcpPort open(true);
    auto port = makePort(open.port(), "TCP");
    port->checkPort("127.0.0.1");
    ASSERT_TRUE(open.accept());
    ASSERT_TRUE(test::waitUntil([&] { return port->portStatus(); }, 5s));
    EXPECT_TRUE(open.peerClosed(5000ms));
    EXPECT_FALSE(port->hasConnection());
    EXPECT_TRUE(port->portStatus());  // the snapshot is kept
}

TEST(Port, AFailedOrUdpCheckKeepsNoConnection) {
    LoopbackTcpPort closed(false);
    for (const char* type : {"TCP", "UDP"}) {
        SCOPED_TRACE(type);
        test::LogCapture logs;
        auto port = makePort(closed.port(), type);
        port->checkPort("127.0.0.1");
        ASSERT_TRUE(test::waitUntil(
            [&] { return logs.containsPrefix("Port failed ") || logs.contains("Port ready"); },
            5s));
        EXPECT_TRUE(test::waitUntil([&] { return !port->hasConnection(); }, 5s));
    }
}

TEST(Port, ReleasingThePortClosesItsConnection) {
    LoopbackTcpPort open(true);
    auto port = makePort(open.port(), "TCP");
    port->checkPort("127.0.0.1");
    ASSERT_TRUE(open.accept());
    ASSERT_TRUE(test::waitUntil([&] { return port->portStatus(); }, 5s));
    port.reset();
    EXPECT_TRUE(open.peerClosed(5000ms));
}
