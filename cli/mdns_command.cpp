// `halvane mdns`: browse the Wi-Fi link for the usual DNS-SD service types and every type the
// link names (_services._dns-sd._udp), and print, once a query round brings nothing new (the
// time budget at the latest), one line per service that resolved: instance, type, host, IPv4
// address, port.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/terminal_text.hpp"
#include "halvane/lanscan/mdns_browser.hpp"
#include "halvane/lanscan/tcp_presence_scanner.hpp"
#include "halvane/sdk/deployment.hpp"

namespace {

struct MdnsOptions {
    halvane::cli::CommonOptions common;
    double timeout = 4.0;
    bool json = false;
    bool verbose = false;
};

int runMdns(const MdnsOptions& options) {
    if (!halvane::cli::applyCommonOptions("mdns", options.common))
        return halvane::cli::exitUsage;
    std::vector<halvane::MDNSServiceFound> services;
    {
        halvane::MDNSBrowser browser(3.0, halvane::Deployment::current().wifiInterface);
        std::promise<void> done;
        browser.browse(
            options.timeout, [&done](std::map<std::string, std::string>) { done.set_value(); },
            [&services](std::vector<halvane::MDNSServiceFound> found) {
                services = std::move(found);  // before the completion, on the same queue
            },
            {.allTypes = true, .endWhenSettled = true});
        auto result = done.get_future();
        // The browse ends with its budget; the extra seconds only guard against a stuck loop.
        auto deadline = std::chrono::duration<double>(std::max(options.timeout, 0.0) + 5.0);
        if (result.wait_for(deadline) != std::future_status::ready) {
            fmt::print(stderr, "halvane mdns: the mDNS browse did not end\n");
            return halvane::cli::exitNothingFound;
        }
    }
    // In address order (10.0.0.2 before 10.0.0.10), not text order; on one address as found.
    std::stable_sort(services.begin(), services.end(), [](const auto& a, const auto& b) {
        auto number = [](const std::string& ip) {
            return halvane::TcpPresenceScanner::parseDottedQuad(ip).value_or(0);
        };
        return number(a.address) < number(b.address);
    });
    if (options.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& s : services) {
            list.push_back({{"instance", s.instance},
                            {"type", s.type},
                            {"host", s.host},
                            {"address", s.address},
                            {"port", s.port},
                            {"txt", s.txt}});
        }
        fmt::print("{}\n", nlohmann::json{{"services", list}}.dump(
                               -1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
        using halvane::cli::terminalText;
        for (const auto& s : services) {
            fmt::print("{}\t{}\t{}\t{}\t{}\n", terminalText(s.instance), terminalText(s.type),
                       terminalText(s.host), s.address, s.port);
            if (options.verbose) {
                for (const auto& entry : s.txt)
                    fmt::print("  txt: {}\n", terminalText(entry));
            }
        }
    }
    if (services.empty()) {
        fmt::print(stderr, "halvane mdns: no service answered within {:g} s\n", options.timeout);
        return halvane::cli::exitNothingFound;
    }
    return halvane::cli::exitSuccess;
}

halvane::cli::CommandRegistration registration([](CLI::App& app, int& exitStatus) {
    static MdnsOptions options;
    auto* cmd = app.add_subcommand(
        "mdns",
        "browse the link with mDNS and print each service: instance, type, host, address, port");
    cmd->add_option("--timeout", options.timeout,
                    "the longest the browse may take, in seconds (default 4); it ends earlier "
                    "once a query round brings nothing new")
        ->check(CLI::Range(0.0, 3600.0));
    cmd->add_flag("--json", options.json,
                  "print one JSON document: services (instance, type, host, address, port, "
                  "txt)");
    cmd->add_flag("-v,--verbose", options.verbose,
                  "print each service's TXT strings under its line");
    halvane::cli::addCommonOptions(*cmd, options.common);
    halvane::cli::addExamples(*cmd,
                              "  halvane mdns\n"
                              "  halvane mdns --timeout 1.5 --interface wlan0 --json");
    cmd->callback([&exitStatus] { exitStatus = runMdns(options); });
});

}  // namespace
