#include "tests/support/ndt7_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#ifndef HALVANE_TEST_SUPPORT_DIR
#error "HALVANE_TEST_SUPPORT_DIR must name tests/support"
#endif

extern char** environ;

namespace halvane::test {

namespace {
// Debian's python3-websockets belongs to the system interpreter, not to the one first on PATH.
constexpr const char* kPython = "/usr/bin/python3";
}  // namespace

Ndt7ServerFixture& Ndt7ServerFixture::shared() {
    static Ndt7ServerFixture server;
    static std::once_flag once;
    std::call_once(once, [] {
        std::string error;
        if (!server.start(Options{}, &error))
            server.startError_ = error.empty() ? "the ndt7 server fixture did not start" : error;
    });
    return server;
}

Ndt7ServerFixture::~Ndt7ServerFixture() {
    stop();
}

bool Ndt7ServerFixture::start(const Options& options, std::string* error,
                              std::chrono::milliseconds deadline) {
    char pattern[] = "/tmp/halvane-ndt7-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        *error = "mkdtemp failed";
        return false;
    }
    dir_ = pattern;
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        *error = "pipe2 failed";
        return false;
    }
    std::string script = std::string(HALVANE_TEST_SUPPORT_DIR) + "/ndt7_server.py";
    std::string duration = std::to_string(options.downloadSeconds);
    std::string uploadLimit = std::to_string(options.uploadLimitSeconds);
    std::vector<std::string> args = {kPython,          script,       "--dir",      dir_,
                                     "--host",         options.host, "--duration", duration,
                                     "--upload-limit", uploadLimit};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    if (rc != 0) {
        pid_ = -1;
        *error = std::string("cannot run ") + kPython + ": " + std::strerror(rc);
        return false;
    }
    reader_ = std::thread([this] { readLoop(); });

    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, deadline, [this] { return ready_.has_value() || ended_; }) ||
        !ready_) {
        *error = "the ndt7 server fixture did not start (see its messages above); it needs " +
                 std::string(kPython) + " with python3-websockets and openssl";
        return false;
    }
    return true;
}

void Ndt7ServerFixture::stop() {
    if (stdinFd_ >= 0) {
        close(stdinFd_);  // the server exits when its input closes
        stdinFd_ = -1;
    }
    if (pid_ > 0) {
        int status = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    if (reader_.joinable())
        reader_.join();
    if (stdoutFd_ >= 0) {
        close(stdoutFd_);
        stdoutFd_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

void Ndt7ServerFixture::readLoop() {
    std::string pending;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(stdoutFd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            auto line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_discarded())
                continue;
            std::lock_guard lock(mutex_);
            if (!ready_)
                ready_ = std::move(value);
            else
                events_.push_back(std::move(value));
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::string Ndt7ServerFixture::locateBase(std::string_view scenario, bool tls) const {
    std::lock_guard lock(mutex_);
    const auto& r = *ready_;
    int port = r.at(tls ? "locate_tls" : "locate").get<int>();
    return std::string(tls ? "https://" : "http://") + r.at("host").get<std::string>() + ":" +
           std::to_string(port) + "/" + std::string(scenario);
}

Ndt7Settings Ndt7ServerFixture::shortSettings(std::string_view scenario,
                                              std::chrono::milliseconds ioTimeout) const {
    Ndt7Settings settings;
    settings.locateUrl = locateBase(scenario);
    settings.scheme = Ndt7Scheme::ws;
    settings.uploadDuration = std::chrono::milliseconds(1500);
    settings.timeouts.ioTimeout = ioTimeout;
    settings.timeouts.downloadTimeout = std::chrono::seconds(6);
    settings.timeouts.uploadTimeout = std::chrono::seconds(6);
    return settings;
}

std::string Ndt7ServerFixture::testUrl(std::string_view kind, std::string_view scheme,
                                       std::string_view test) const {
    std::lock_guard lock(mutex_);
    const auto& r = *ready_;
    int port = r.at("servers").at(std::string(kind)).at(std::string(scheme)).get<int>();
    return std::string(scheme) + "://" + r.at("host").get<std::string>() + ":" +
           std::to_string(port) + "/ndt/v7/" + std::string(test) +
           "?access_token=" + r.at("token").get<std::string>();
}

std::string Ndt7ServerFixture::caFile() const {
    std::lock_guard lock(mutex_);
    return ready_->at("ca").get<std::string>();
}

std::vector<nlohmann::json> Ndt7ServerFixture::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::optional<nlohmann::json> Ndt7ServerFixture::waitForEvent(
    const std::function<bool(const nlohmann::json&)>& match,
    std::chrono::milliseconds deadline) const {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, deadline, [&] {
        for (const auto& e : events_) {
            if (match(e)) {
                found = e;
                return true;
            }
        }
        return ended_;
    });
    return found;
}

void Ndt7ServerFixture::clearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

}  // namespace halvane::test
