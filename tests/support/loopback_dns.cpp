#include "tests/support/loopback_dns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace halvane::test {
namespace {

constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port free for both UDP and TCP right now (dnsmasq listens on both).
std::uint16_t unusedPort() {
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    auto address = loopback(0);
    socklen_t length = sizeof(address);
    if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (udp >= 0)
            close(udp);
        return 0;
    }
    std::uint16_t port = ntohs(address.sin_port);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    bool tcpFree =
        tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (tcp >= 0)
        close(tcp);
    close(udp);
    return tcpFree ? port : 0;
}

bool acceptsTcp(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    auto address = loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::unique_ptr<LoopbackDnsmasq> LoopbackDnsmasq::start(const std::vector<std::string>& options,
                                                        std::string* error) {
    std::string failure = "dnsmasq could not be started";
    char logTemplate[] = "/tmp/halvane-dnsmasq-XXXXXX";
    int logFd = mkstemp(logTemplate);
    std::string logPath = logTemplate;
    for (int attempt = 0; attempt < 5 && logFd >= 0; ++attempt) {
        std::uint16_t port = unusedPort();
        if (port == 0)
            continue;
        std::vector<std::string> args = {
            kDnsmasq,
            "--keep-in-foreground",
            "--conf-file=/dev/null",  // not the machine's configuration
            "--no-resolv",            // no upstream: only our records
            "--no-hosts",
            "--bind-interfaces",  // only our address, so parallel tests do not collide
            "--listen-address=127.0.0.1",
            "--port=" + std::to_string(port),
            "--pid-file",  // without a value: no pid file
            "--user=root",
            "--log-facility=-",
        };
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, logFd, 1);
        posix_spawn_file_actions_adddup2(&actions, logFd, 2);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, kDnsmasq, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            failure = std::string("posix_spawn dnsmasq: ") + std::strerror(rc);
            break;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool up = false;
        bool died = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (exited(pid)) {
                died = true;
                break;
            }
            if (acceptsTcp(port)) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (up) {
            close(logFd);
            unlink(logPath.c_str());
            return std::unique_ptr<LoopbackDnsmasq>(new LoopbackDnsmasq(pid, port));
        }
        if (!died) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        failure = "dnsmasq did not come up: " + readFile(logPath);
    }
    if (logFd >= 0) {
        close(logFd);
        unlink(logPath.c_str());
    }
    if (error != nullptr)
        *error = failure;
    return nullptr;
}

LoopbackDnsmasq::~LoopbackDnsmasq() {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < deadline) {
        if (exited(pid_))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string LoopbackDnsmasq::server() const {
    return "127.0.0.1:" + std::to_string(port_);
}

SilentDnsServer::SilentDnsServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    auto address = loopback(0);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    timeval tv{0, 50'000};  // wake up to notice stop_
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    reader_ = std::thread([this] {
        char buffer[1500];
        while (!stop_.load()) {
            if (recv(fd_, buffer, sizeof(buffer), 0) > 0)
                ++queries_;
        }
    });
}

SilentDnsServer::~SilentDnsServer() {
    stop_ = true;
    if (reader_.joinable())
        reader_.join();
    if (fd_ >= 0)
        close(fd_);
}

std::string SilentDnsServer::server() const {
    return "127.0.0.1:" + std::to_string(port_);
}

}  // namespace halvane::test
