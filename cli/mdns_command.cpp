// `halvane mdns`: browse the Wi-Fi link for the usual DNS-SD service types and print, after the
// time budget, one line per IPv4 address with the name of the first service found on it.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "halvane/lanscan/mdns_browser.hpp"
#include "halvane/lanscan/tcp_presence_scanner.hpp"

namespace {

struct MdnsOptions {
    halvane::cli::CommonOptions common;
    double timeout = 4.0;
};

// A name comes from the network: keep it on its one line.
std::string printable(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02x}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

int runMdns(const MdnsOptions& options) {
    if (!halvane::cli::applyCommonOptions(options.common))
        return 2;
    std::map<std::string, std::string> names;
    {
        halvane::MDNSBrowser browser;
        std::promise<std::map<std::string, std::string>> done;
        browser.browse(options.timeout, [&done](std::map<std::string, std::string> found) {
            done.set_value(std::move(found));
        });
        auto result = done.get_future();
        // The browse ends with its budget; the extra seconds only guard against a stuck loop.
        auto deadline = std::chrono::duration<double>(std::max(options.timeout, 0.0) + 5.0);
        if (result.wait_for(deadline) != std::future_status::ready) {
            fmt::print(stderr, "halvane: the mDNS browse did not end\n");
            return 1;
        }
        names = result.get();
    }
    // In address order (10.0.0.2 before 10.0.0.10), not text order.
    std::vector<std::pair<std::uint32_t, std::string>> lines;
    for (const auto& [ip, name] : names) {
        auto number = halvane::TcpPresenceScanner::parseDottedQuad(ip);
        lines.emplace_back(number.value_or(0), fmt::format("{}\t{}", ip, printable(name)));
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& [number, line] : lines)
        fmt::print("{}\n", line);
    return 0;
}

halvane::cli::CommandRegistration registration([](CLI::App& app, int& exitStatus) {
    static MdnsOptions options;
    auto* cmd = app.add_subcommand(
        "mdns", "browse the link with mDNS and print the name found for each IPv4 address");
    cmd->add_option("--timeout", options.timeout, "browse budget in seconds (default 4)")
        ->check(CLI::Range(0.0, 3600.0));
    halvane::cli::addCommonOptions(*cmd, options.common);
    cmd->callback([&exitStatus] { exitStatus = runMdns(options); });
});

}  // namespace
