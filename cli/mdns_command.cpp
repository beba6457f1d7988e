// `halvane mdns`: browse the Wi-Fi link for the usual DNS-SD service types and print, after the
// time budget, one line per IPv4 address with the name of the first service found on it (the
// browser keeps no more than that).
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "cli/command.hpp"
#include "halvane/lanscan/mdns_browser.hpp"
#include "halvane/lanscan/tcp_presence_scanner.hpp"

namespace {

struct MdnsOptions {
    halvane::cli::CommonOptions common;
    double timeout = 4.0;
    bool json = false;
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
    if (!halvane::cli::applyCommonOptions("mdns", options.common))
        return halvane::cli::exitUsage;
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
            fmt::print(stderr, "halvane mdns: the mDNS browse did not end\n");
            return halvane::cli::exitNothingFound;
        }
        names = result.get();
    }
    // In address order (10.0.0.2 before 10.0.0.10), not text order.
    std::vector<std::tuple<std::uint32_t, std::string, std::string>> found;
    for (const auto& [ip, name] : names) {
        auto number = halvane::TcpPresenceScanner::parseDottedQuad(ip);
        found.emplace_back(number.value_or(0), ip, name);
    }
    std::sort(found.begin(), found.end());
    if (options.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [number, ip, name] : found)
            list.push_back({{"address", ip}, {"name", name}});
        fmt::print("{}\n", nlohmann::json{{"hosts", list}}.dump(
                               -1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        for (const auto& [number, ip, name] : found)
            fmt::print("{}\t{}\n", ip, printable(name));
    }
    return found.empty() ? halvane::cli::exitNothingFound : halvane::cli::exitSuccess;
}

halvane::cli::CommandRegistration registration([](CLI::App& app, int& exitStatus) {
    static MdnsOptions options;
    auto* cmd = app.add_subcommand(
        "mdns", "browse the link with mDNS and print the name found for each IPv4 address");
    cmd->add_option("--timeout", options.timeout, "browse budget in seconds (default 4)")
        ->check(CLI::Range(0.0, 3600.0));
    cmd->add_flag("--json", options.json, "print one JSON document: hosts (address, name)");
    halvane::cli::addCommonOptions(*cmd, options.common);
    halvane::cli::addExamples(*cmd,
                              "  halvane mdns\n"
                              "  halvane mdns --timeout 1.5 --interface wlan0 --json");
    cmd->callback([&exitStatus] { exitStatus = runMdns(options); });
});

}  // namespace
