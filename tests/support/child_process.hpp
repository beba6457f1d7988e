#pragma once
// Runs a program for a test and collects its standard output and error. It can give the program
// a network namespace of its own that holds nothing but loopback, or put it into the namespace
// of another child: programs that would otherwise reach outside (a whole scan) then cannot.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvane::test {

struct ChildOptions {
    // A new network namespace with only the loopback interface, brought up. Needs root or
    // unprivileged user namespaces.
    bool privateNetwork = false;
    // The network namespace of this (running) process.
    std::optional<pid_t> joinNetworkOf;
    // Where the program starts; empty: the test's own working directory.
    std::string workingDirectory;
    // NAME=value entries added to the environment the program inherits.
    std::vector<std::string> environment;
};

class ChildProcess {
  public:
    // argv[0] is a path; nothing is looked up on PATH. Standard input is /dev/null.
    explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
    // Kills the program (SIGKILL) if it still runs, and reaps it.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Empty when the program runs; otherwise why it could not be started.
    const std::string& startError() const { return startError_; }
    pid_t pid() const { return pid_; }

    std::string output() const;
    std::string errorOutput() const;
    // Until standard output (or error) holds `text`; false when the deadline passed first.
    bool waitForOutput(std::string_view text, std::chrono::milliseconds deadline);
    bool waitForErrorOutput(std::string_view text, std::chrono::milliseconds deadline);

    // The exit status, or 128 + the signal that ended it; none if it still runs at the deadline.
    std::optional<int> waitForExit(std::chrono::milliseconds deadline);
    void signal(int signal);

  private:
    void readOutput(int out, int err);
    bool waitForText(const std::string& stream, std::string_view text,
                     std::chrono::milliseconds deadline);

    pid_t pid_ = -1;
    std::string startError_;
    std::optional<int> status_;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool closed_ = false;
    int stopPipe_[2] = {-1, -1};
};

}  // namespace halvane::test
