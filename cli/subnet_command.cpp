// `halvane subnet ADDR/N` or `halvane subnet ADDR MASK`: the host addresses the LAN sweep would
// probe, one per line.
#include <fmt/core.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/command.hpp"
#include "cli/parse.hpp"
#include "halvane/lansweep/network_calculator.hpp"

namespace halvane::cli {
namespace {

struct SubnetOptions {
    std::string address;
    std::string mask;
    bool count = false;
    bool json = false;
};

int runSubnet(const SubnetOptions& options) {
    auto subnet = options.mask.empty() ? parseSubnet(options.address)
                                       : parseSubnet(options.address, options.mask);
    if (!subnet) {
        fmt::print(stderr, "halvane subnet: {}\n", subnet.error());
        return exitUsage;
    }
    auto hosts = NetworkCalculator::getAllHostsForIPAndSubnet(formatIPv4(subnet->address),
                                                              formatIPv4(subnet->mask));
    if (!hosts) {
        fmt::print(stderr, "halvane subnet: not a valid address and mask: {}\n", subnet->text());
        return exitUsage;
    }
    if (hosts->empty() && subnet->prefix < 16) {
        fmt::print(stderr, "halvane subnet: {}: wider than a /16, which no sweep walks\n",
                   subnet->text());
        return exitUsage;
    }
    if (options.json) {
        nlohmann::json out{{"network", subnet->text()}, {"count", hosts->size()}};
        if (!options.count)
            out["hosts"] = *hosts;
        fmt::print("{}\n", out.dump());
        return exitSuccess;
    }
    if (options.count) {
        fmt::print("{}\n", hosts->size());
        return exitSuccess;
    }
    std::string out;
    for (const auto& host : *hosts) {
        out += host;
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return exitSuccess;
}

CommandRegistration reg([](CLI::App& app, int& exitStatus) {
    auto options = std::make_shared<SubnetOptions>();
    auto* cmd = app.add_subcommand("subnet", "list the host addresses of a subnet");
    cmd->add_option("ADDRESS", options->address, "an IPv4 address in the subnet, or ADDR/N")
        ->required();
    cmd->add_option("MASK", options->mask,
                    "the subnet mask, dotted (255.255.255.0); not with ADDR/N");
    cmd->add_flag("--count", options->count, "print only the number of addresses");
    cmd->add_flag("--json", options->json, "print one JSON document: network, count, hosts");
    addExamples(*cmd,
                "  halvane subnet 192.168.1.20/24\n"
                "  halvane subnet 192.168.1.20 255.255.255.0 --count");
    cmd->callback([options, &exitStatus] { exitStatus = runSubnet(*options); });
});

}  // namespace
}  // namespace halvane::cli
