#include <arpa/inet.h>
#include <fmt/core.h>
#include <malloc.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <memory>

#include "cli/command.hpp"
#include "halvane/halvane.hpp"
#include "halvane/platform/icmp_socket.hpp"
#include "halvane/platform/log.hpp"

namespace halvane::cli {

std::vector<AddCommand>& commandRegistry() {
    static std::vector<AddCommand> registry;
    return registry;
}

void addCommonOptions(CLI::App& command, CommonOptions& options, bool withInterface) {
    if (withInterface) {
        command.add_option("--interface", options.interface,
                           "network interface to use (default: the deployment's wifiInterface)");
    }
    command.add_option("--deployment", options.deployment,
                       "deployment JSON file (default: $HALVANE_DEPLOYMENT or built-in values)");
}

bool applyCommonOptions(std::string_view command, const CommonOptions& options) {
    Deployment deployment = Deployment::current();
    // The library keeps its defaults when HALVANE_DEPLOYMENT is unusable; a person who set it
    // hears why instead.
    std::string path = options.deployment;
    if (const char* named = std::getenv("HALVANE_DEPLOYMENT");
        path.empty() && named != nullptr && *named != '\0')
        path = named;
    if (!path.empty()) {
        auto loaded = Deployment::fromFile(path);
        if (!loaded) {
            fmt::print(stderr, "halvane {}: {}\n", command, loaded.error());
            return false;
        }
        deployment = std::move(loaded.value());
    }
    if (!options.interface.empty()) {
        // Checked here once, so no command starts work on an interface that is not there.
        if (options.interface.size() >= IF_NAMESIZE ||
            if_nametoindex(options.interface.c_str()) == 0) {
            fmt::print(stderr, "halvane {}: --interface {}: no such network interface\n", command,
                       options.interface);
            return false;
        }
        deployment.wifiInterface = options.interface;
    }
    Deployment::setCurrent(std::move(deployment));
    return true;
}

sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

bool icmpSocketAvailable(std::string_view command, int family) {
    const int error = IcmpSocket::checkOpen(family);
    if (error == 0)
        return true;
    fmt::print(stderr, "halvane {}: {}\n", command, describeIcmpOpenFailure(error));
    return false;
}

int routeError(const std::string& address, int family, const std::string& interface) {
    sockaddr_storage to{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(33434);
        if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1)
            return EINVAL;
        length = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(33434);
        // A link-local address may carry its zone: "fe80::1%eth0".
        std::string host = address.substr(0, address.find('%'));
        if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1)
            return EINVAL;
        if (auto percent = address.find('%'); percent != std::string::npos)
            in6->sin6_scope_id = if_nametoindex(address.substr(percent + 1).c_str());
        length = sizeof(sockaddr_in6);
    }
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;  // cannot tell here; the command's own socket will
    if (!interface.empty()) {
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                   static_cast<socklen_t>(interface.size()));
    }
    int error = connect(fd, reinterpret_cast<sockaddr*>(&to), length) == 0 ? 0 : errno;
    close(fd);
    return error;
}

std::optional<std::string> reverseName(const std::string& address) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, &freeaddrinfo);
    char name[NI_MAXHOST];
    if (getnameinfo(found->ai_addr, found->ai_addrlen, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) != 0) {
        return std::nullopt;
    }
    return std::string(name);
}

void addExamples(CLI::App& command, std::string_view examples) {
    command.footer(fmt::format("Examples:\n{}\n\n{}", examples, kExitStatusHelp));
}

namespace {

std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t above = row[j];
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0u : 1u)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// CLI11 would call a mistyped sub-command an unexpected argument; say what it is instead.
std::optional<std::string> unknownSubcommand(const CLI::App& app, std::string_view word) {
    if (word == "-h" || word == "--help" || word == "--help-all" || word == "--version")
        return std::nullopt;
    if (!word.empty() && word[0] == '-')
        return fmt::format("halvane: unknown option \"{}\"", word);
    if (word.empty())
        return std::nullopt;
    std::string closest;
    std::size_t best = 3;  // suggest only a near miss
    for (const auto* sub : app.get_subcommands({})) {
        if (sub->get_name() == word)
            return std::nullopt;
        std::size_t distance = editDistance(word, sub->get_name());
        if (distance < best) {
            best = distance;
            closest = sub->get_name();
        }
    }
    std::string line = fmt::format("halvane: unknown sub-command \"{}\"", word);
    if (!closest.empty())
        line += fmt::format(" (did you mean \"{}\"?)", closest);
    return line;
}

}  // namespace
}  // namespace halvane::cli

int main(int argc, char** argv) {
    using namespace halvane::cli;
    // glibc gives each thread that allocates an arena of its own, up to eight per core; a scan's
    // dozen short-lived threads left as many partly used arenas, 1.6 MiB of its peak. Two do.
    mallopt(M_ARENA_MAX, 2);
    CLI::App app{"halvane: home-network diagnostics"};
    app.name("halvane");
    app.require_subcommand(1);
    app.set_version_flag("--version", "halvane " HALVANE_VERSION);
    app.footer(kExitStatusHelp);
    // The library's console lines would mix into what the engine commands print on standard
    // output: they go to standard error, and only when HALVANE_DEBUG asks for them (scan has
    // its own sink and -v).
    const bool debug = std::getenv("HALVANE_DEBUG") != nullptr;
    halvane::log::setSink([debug](halvane::log::Channel channel, std::string_view text) {
        if (channel == halvane::log::Channel::systemLog) {
            syslog(LOG_INFO, "%.*s", static_cast<int>(text.size()), text.data());
        } else if (debug) {
            fmt::print(stderr, "{}\n", text);
        }
    });
    int exitStatus = 0;
    for (const auto& add : commandRegistry())
        add(app, exitStatus);
    if (argc > 1) {
        if (auto unknown = unknownSubcommand(app, argv[1])) {
            fmt::print(stderr, "{}; see halvane --help\n", *unknown);
            return exitUsage;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForAllHelp& help) {
        return app.exit(help);
    } catch (const CLI::CallForVersion& version) {
        return app.exit(version);
    } catch (const CLI::ParseError& error) {
        // Every parse error is a usage error: one line, status 2.
        std::string where = "halvane";
        for (const auto* sub : app.get_subcommands())
            where += " " + sub->get_name();
        // A hidden option has no name of its own in CLI11's message: its check names it.
        std::string what = error.what();
        if (what.rfind(": ", 0) == 0)
            what.erase(0, 2);
        fmt::print(stderr, "{}: {}; see {} --help\n", where, what, where);
        return exitUsage;
    }
    return exitStatus;
}
