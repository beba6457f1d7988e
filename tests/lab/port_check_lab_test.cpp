// The router's port checks against a web server that serves one connection at a time, as many
// small routers do: once the connectivity step has taken its port results, the router must
// still answer an HTTP request (the quality step's HEAD comes next in a scan).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "halvane/clients/http_client.hpp"
#include "halvane/connectivity/detail/server_connectivity_service.hpp"
#include "halvane/platform/main_queue.hpp"
#include "tests/lab/in_namespace.hpp"
#include "tests/lab/lab_env.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/wait.hpp"

using namespace halvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Listens in the router's namespace; serves one connection to its end (the peer's close or a
// request, answered with an empty 200) before it accepts the next.
class OneAtATimeServer {
  public:
    OneAtATimeServer(const std::string& ns, const std::string& address, std::uint16_t port) {
        fd_ = lab::inNamespace(ns, [&] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 16) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        });
        if (fd_ >= 0)
            thread_ = std::thread([this] { serve(); });
    }
    ~OneAtATimeServer() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    int answered() const { return answered_.load(); }

  private:
    // Waits for the descriptor to become readable, checking the stop flag now and then.
    bool readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }
    void serve() {
        while (readable(fd_)) {
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos && readable(client)) {
                ssize_t n = recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0)
                    break;  // the peer closed: the next one may come
                request.append(buffer, static_cast<std::size_t>(n));
            }
            if (request.find("\r\n\r\n") != std::string::npos) {
                const std::string answer =
                    "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                ++answered_;
            }
            close(client);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

// A UDP socket in the router's namespace that takes datagrams and never answers.
class SilentUdpPort {
  public:
    SilentUdpPort(const std::string& ns, const std::string& address, std::uint16_t port) {
        fd_ = lab::inNamespace(ns, [&] {
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(fd);
                return -1;
            }
            return fd;
        });
    }
    ~SilentUdpPort() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool bound() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

class Finished : public ServerConnectivityServiceDelegate {
  public:
    void serverConnectivityServiceDidFinish(ConnectivityResult given) override {
        result = std::move(given);
        ++calls;
    }
    std::atomic<int> calls{0};
    ConnectivityResult result;  // main queue
};

}  // namespace

TEST(PortCheckLab, TheRouterStillAnswersAfterItsPortsWereChecked) {
    const std::string router = lab::ipv4("router");
    OneAtATimeServer web(lab::value("ROUTER_NS"), router, 443);
    ASSERT_TRUE(web.listening());

    const fs::path dir =
        fs::temp_directory_path() / ("halvane-portlab-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "Ports.json") << R"json([{"port": "443", "port_type": "TCP",
        "description": "HTTPS (router administration)"}])json";

    Finished finished;
    ServerConnectivityService::Options options;
    options.resourceDir = dir.string();  // no server list: the step goes straight to the ports
    auto service = std::make_unique<ServerConnectivityService>(options);
    service->setDelegate(&finished);
    StepInputs inputs;
    inputs.routerAddress = router;
    service->start(inputs);
    ASSERT_TRUE(test::waitUntil([&] { return finished.calls == 1; }, 15s));
    MainQueue::sync([&] {
        ASSERT_EQ(finished.result.ports.size(), 1u);
        EXPECT_TRUE(finished.result.ports[0].portStatus);
    });

    // The quality step's probe, with the service (and its ports) still alive as in a scan.
    HttpSession session(5s);
    std::promise<HttpResult> answer;
    HttpRequest head;
    head.url = "http://" + router + ":443/";
    head.method = HttpMethod::head;
    head.validate = true;
    session.request(head, [&](HttpResult result) { answer.set_value(std::move(result)); });
    auto result = answer.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    HttpResult r = result.get();
    EXPECT_TRUE(r.ok()) << (r.error ? r.error->message : "");
    // The server counts after it has sent the answer: the client may read it first.
    EXPECT_TRUE(test::waitUntil([&] { return web.answered() >= 1; }, 5s));
    EXPECT_EQ(web.answered(), 1);

    MainQueue::sync([&] { service.reset(); });
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The gateway's UDP ports as they are: 53 served by dnsmasq answers its DNS query; 123 (NTP) and
// 5351 (NAT-PMP) have nothing behind them, and the router says "port unreachable"; a socket that
// takes datagrams without answering is no answer. This lab's router runs no miniupnpd, so 5351
// is closed here whatever the UPnP daemon of a home would do with NAT-PMP.
TEST(PortCheckLab, GatewayUdpPortsAreOpenOnlyWhenTheyAnswer) {
    const std::string router = lab::ipv4("router");
    const std::string routerNs = lab::value("ROUTER_NS");
    test::ChildProcess dnsmasq({"/usr/sbin/ip", "netns", "exec", routerNs, "/usr/sbin/dnsmasq",
                                "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                "--no-hosts", "--bind-interfaces", "--listen-address=" + router,
                                "--port=53", "--pid-file", "--user=root", "--log-facility=-"});
    ASSERT_EQ(dnsmasq.startError(), "");
    // It binds its sockets before it says it has started.
    ASSERT_TRUE(dnsmasq.waitForErrorOutput("started", 10s)) << dnsmasq.errorOutput();
    SilentUdpPort silent(routerNs, router, 5353);
    ASSERT_TRUE(silent.bound());

    const fs::path dir =
        fs::temp_directory_path() / ("halvane-portlab-udp-" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "Ports.json") << R"json([
        {"port": "53", "port_type": "UDP", "description": "DNS"},
        {"port": "123", "port_type": "UDP", "description": "NTP time service"},
        {"port": "5351", "port_type": "UDP", "description": "NAT-PMP / PCP port mapping"},
        {"port": "5353", "port_type": "UDP", "description": "mDNS / Bonjour"},
        {"port": "53", "port_type": "TCP", "description": "DNS over TCP"},
        {"port": "80", "port_type": "TCP", "description": "HTTP"}])json";

    Finished finished;
    ServerConnectivityService::Options options;
    options.resourceDir = dir.string();
    auto service = std::make_unique<ServerConnectivityService>(options);
    service->setDelegate(&finished);
    StepInputs inputs;
    inputs.routerAddress = router;
    service->start(inputs);
    ASSERT_TRUE(test::waitUntil([&] { return finished.calls == 1; }, 15s));

    struct Row {
        const char* port;
        const char* type;
        const char* state;
    };
    const Row rows[] = {{"53", "UDP", "open"},     {"123", "UDP", "closed"},
                        {"5351", "UDP", "closed"}, {"5353", "UDP", "no answer"},
                        {"53", "TCP", "open"},     {"80", "TCP", "closed"}};
    MainQueue::sync([&] {
        ASSERT_EQ(finished.result.ports.size(), std::size(rows));
        for (std::size_t i = 0; i < std::size(rows); ++i) {
            const PortCheck& check = finished.result.ports[i];
            SCOPED_TRACE(std::string(rows[i].port) + "/" + rows[i].type);
            EXPECT_EQ(check.port, rows[i].port);
            EXPECT_EQ(check.portType, rows[i].type);
            EXPECT_EQ(check.portState, rows[i].state);
            EXPECT_EQ(check.portStatus, std::string(rows[i].state) == "open");
        }
    });

    MainQueue::sync([&] { service.reset(); });
    std::error_code ec;
    fs::remove_all(dir, ec);
}
