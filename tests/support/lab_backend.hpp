#pragma once
// The lab's local backend (tests/lab/backend.py) run for a test, and a scratch directory.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace halvane::test {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& text);

struct LabBackendOptions {
    std::string listen = "127.0.0.1:0";
    std::string apiKey = "lab-api-key";
    std::string publicIp = "203.0.113.7";
    std::optional<std::filesystem::path> dnsConfig;
    double ipDelaySeconds = 0;
    bool hostile = false;
    ChildOptions child;  // e.g. a private network
};

class LabBackend {
  public:
    // Starts /usr/bin/python3 `script` and waits (bounded) until it listens.
    LabBackend(const std::filesystem::path& script, std::filesystem::path store,
               LabBackendOptions options = {});

    // Empty when it listens; otherwise what went wrong, with its error output.
    const std::string& error() const { return error_; }
    // "http://ADDRESS:PORT"
    const std::string& baseUrl() const { return baseUrl_; }
    std::uint16_t port() const { return port_; }
    ChildProcess& process() { return process_; }

    // The stored report bodies, in the order received.
    std::vector<std::string> storedReports() const;

  private:
    std::filesystem::path store_;
    ChildProcess process_;
    std::string error_;
    std::string baseUrl_;
    std::uint16_t port_ = 0;
};

}  // namespace halvane::test
