#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvane::test {
namespace {

// Between fork and exec only async-signal-safe calls are allowed (the test process has threads):
// plain system calls on memory prepared before the fork.
[[noreturn]] void failChild(int reportFd, const char* what) {
    int error = errno;
    (void)!write(reportFd, &error, sizeof error);
    (void)!write(reportFd, what, std::strlen(what));
    _exit(127);
}

bool writeAll(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool bringLoopbackUp() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    bool ok = ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &request) == 0;
    close(s);
    return ok;
}

ino_t namespaceInode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ChildOptions options) {
    if (argv.empty()) {
        startError_ = "no program given";
        return;
    }
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    // Made before the fork: the child of a threaded process may not allocate. The added entries
    // come first, so that they win over inherited ones of the same name.
    std::vector<char*> environment;
    for (auto& entry : options.environment)
        environment.push_back(entry.data());
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.push_back(*entry);
    environment.push_back(nullptr);

    const bool root = geteuid() == 0;
    const std::string uidMap = "0 " + std::to_string(geteuid()) + " 1\n";
    const std::string gidMap = "0 " + std::to_string(getegid()) + " 1\n";
    int userNs = -1;
    int netNs = -1;
    if (options.joinNetworkOf) {
        std::string base = "/proc/" + std::to_string(*options.joinNetworkOf) + "/ns/";
        netNs = open((base + "net").c_str(), O_RDONLY | O_CLOEXEC);
        // A namespace made without root belongs to a user namespace that must be joined first.
        if (namespaceInode(base + "user") != namespaceInode("/proc/self/ns/user"))
            userNs = open((base + "user").c_str(), O_RDONLY | O_CLOEXEC);
        if (netNs < 0) {
            startError_ = "cannot open the network namespace of " + base;
            return;
        }
    }

    int out[2], err[2], report[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0 ||
        pipe2(stopPipe_, O_CLOEXEC) != 0) {
        startError_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }

    pid_ = fork();
    if (pid_ == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.privateNetwork) {
            if (root) {
                if (unshare(CLONE_NEWNET) != 0)
                    failChild(report[1], "unshare(CLONE_NEWNET)");
            } else {
                if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
                    failChild(report[1], "unshare(CLONE_NEWUSER | CLONE_NEWNET)");
                if (!writeAll("/proc/self/setgroups", "deny") ||
                    !writeAll("/proc/self/uid_map", uidMap) ||
                    !writeAll("/proc/self/gid_map", gidMap)) {
                    failChild(report[1], "writing the user namespace's id maps");
                }
            }
            if (!bringLoopbackUp())
                failChild(report[1], "bringing lo up");
        }
        if (userNs >= 0 && setns(userNs, CLONE_NEWUSER) != 0)
            failChild(report[1], "setns(user)");
        if (netNs >= 0 && setns(netNs, CLONE_NEWNET) != 0)
            failChild(report[1], "setns(net)");
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
            dup2(err[1], STDERR_FILENO) < 0) {
            failChild(report[1], "redirecting standard input and output");
        }
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            failChild(report[1], "chdir");
        execve(args[0], args.data(), environment.data());
        failChild(report[1], "execve");
    }

    close(out[1]);
    close(err[1]);
    close(report[1]);
    if (userNs >= 0)
        close(userNs);
    if (netNs >= 0)
        close(netNs);
    if (pid_ < 0) {
        startError_ = std::string("fork: ") + std::strerror(errno);
        close(out[0]);
        close(err[0]);
        close(report[0]);
        return;
    }
    // The report pipe closes on a successful exec; before that the child writes why it failed.
    std::string failure;
    char buffer[256];
    ssize_t n;
    while ((n = read(report[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        failure.append(buffer, static_cast<std::size_t>(n));
    }
    close(report[0]);
    if (failure.size() >= sizeof(int)) {
        int error = 0;
        std::memcpy(&error, failure.data(), sizeof error);
        startError_ = failure.substr(sizeof error) + ": " + std::strerror(error);
        int status = 0;
        waitpid(pid_, &status, 0);
        status_ = 127;
        close(out[0]);
        close(err[0]);
        return;
    }
    reader_ = std::thread([this, o = out[0], e = err[0]] { readOutput(o, e); });
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (stopPipe_[1] >= 0)
        (void)!write(stopPipe_[1], "x", 1);
    if (reader_.joinable())
        reader_.join();
    for (int fd : stopPipe_) {
        if (fd >= 0)
            close(fd);
    }
}

void ChildProcess::readOutput(int out, int err) {
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    std::string* into[2] = {&out_, &err_};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[2].revents != 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;  // poll ignores negative descriptors
                --open;
                continue;
            }
            std::lock_guard lock(mutex_);
            into[i]->append(buffer, static_cast<std::size_t>(n));
            changed_.notify_all();
        }
    }
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd >= 0)
            close(fds[i].fd);
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::string ChildProcess::output() const {
    std::lock_guard lock(mutex_);
    return out_;
}

std::string ChildProcess::errorOutput() const {
    std::lock_guard lock(mutex_);
    return err_;
}

bool ChildProcess::waitForText(const std::string& stream, std::string_view text,
                               std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] {
        return stream.find(text) != std::string::npos || closed_;
    }) && stream.find(text) != std::string::npos;
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds deadline) {
    return waitForText(out_, text, deadline);
}

bool ChildProcess::waitForErrorOutput(std::string_view text, std::chrono::milliseconds deadline) {
    return waitForText(err_, text, deadline);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds deadline) {
    if (status_ || pid_ <= 0)
        return status_;
    auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Let the last output arrive; only a descendant that keeps the pipes open can delay it.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
    return status_;
}

void ChildProcess::signal(int signal) {
    if (pid_ > 0 && !status_)
        kill(pid_, signal);
}

}  // namespace halvane::test
