// `halvane subnet ADDRESS MASK`: the host addresses the LAN sweep would probe, one per line.
#include <fmt/core.h>

#include <memory>
#include <string>

#include "cli/command.hpp"
#include "halvane/lansweep/network_calculator.hpp"

namespace {

struct SubnetOptions {
    halvane::cli::CommonOptions common;
    std::string address;
    std::string mask;
    bool count = false;
};

halvane::cli::CommandRegistration reg([](CLI::App& app, int& exitStatus) {
    auto options = std::make_shared<SubnetOptions>();
    auto* cmd = app.add_subcommand("subnet", "list the host addresses of a subnet");
    cmd->add_option("ADDRESS", options->address, "an IPv4 address in the subnet")->required();
    cmd->add_option("MASK", options->mask, "the subnet mask, dotted (255.255.255.0)")->required();
    cmd->add_flag("--count", options->count, "print only the number of addresses");
    halvane::cli::addCommonOptions(*cmd, options->common);
    cmd->callback([options, &exitStatus] {
        if (!halvane::cli::applyCommonOptions(options->common)) {
            exitStatus = 2;
            return;
        }
        auto hosts =
            halvane::NetworkCalculator::getAllHostsForIPAndSubnet(options->address, options->mask);
        if (!hosts) {
            fmt::print(stderr, "halvane subnet: not a valid address and mask: {} {}\n",
                       options->address, options->mask);
            exitStatus = 2;
            return;
        }
        if (options->count) {
            fmt::print("{}\n", hosts->size());
            return;
        }
        std::string out;
        for (const auto& host : *hosts) {
            out += host;
            out += '\n';
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
    });
});

}  // namespace
