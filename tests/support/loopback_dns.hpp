#pragma once
// DNS servers on loopback for tests: Debian's dnsmasq as a child process with records given on
// its command line, and a server that reads every query and never answers.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace halvane::test {

class LoopbackDnsmasq {
  public:
    // Starts /usr/sbin/dnsmasq on 127.0.0.1 at an unused port with `options` added (records,
    // --local=/zone/ ...). Waits, with a deadline, until it accepts queries. Null when it
    // cannot start; `error` then says why.
    static std::unique_ptr<LoopbackDnsmasq> start(const std::vector<std::string>& options,
                                                  std::string* error = nullptr);
    ~LoopbackDnsmasq();  // ends the child it started, by its pid
    LoopbackDnsmasq(const LoopbackDnsmasq&) = delete;
    LoopbackDnsmasq& operator=(const LoopbackDnsmasq&) = delete;

    std::uint16_t port() const { return port_; }
    std::string server() const;  // "127.0.0.1:port", as the resolver takes it

  private:
    LoopbackDnsmasq(pid_t pid, std::uint16_t port) : pid_(pid), port_(port) {}
    pid_t pid_;
    std::uint16_t port_;
};

// A UDP socket on 127.0.0.1 that reads queries and drops them.
class SilentDnsServer {
  public:
    SilentDnsServer();
    ~SilentDnsServer();
    SilentDnsServer(const SilentDnsServer&) = delete;
    SilentDnsServer& operator=(const SilentDnsServer&) = delete;

    bool valid() const { return fd_ >= 0; }
    std::string server() const;
    int queriesSeen() const { return queries_.load(); }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread reader_;
};

}  // namespace halvane::test
