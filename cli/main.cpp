#include <fmt/core.h>

#include "cli/command.hpp"
#include "halvane/halvane.hpp"
#include "halvane/platform/icmp_socket.hpp"

namespace halvane::cli {

std::vector<AddCommand>& commandRegistry() {
    static std::vector<AddCommand> registry;
    return registry;
}

void addCommonOptions(CLI::App& command, CommonOptions& options) {
    command.add_option("--interface", options.interface, "network interface to use (Wi-Fi role)");
    command.add_option("--deployment", options.deployment, "deployment JSON file");
}

bool applyCommonOptions(const CommonOptions& options) {
    Deployment deployment = Deployment::current();
    if (!options.deployment.empty()) {
        auto loaded = Deployment::fromFile(options.deployment);
        if (!loaded) {
            fmt::print(stderr, "halvane: {}\n", loaded.error());
            return false;
        }
        deployment = std::move(loaded.value());
    }
    if (!options.interface.empty())
        deployment.wifiInterface = options.interface;
    Deployment::setCurrent(std::move(deployment));
    return true;
}

bool icmpSocketAvailable(std::string_view command, int family) {
    const int error = IcmpSocket::checkOpen(family);
    if (error == 0)
        return true;
    fmt::print(stderr, "halvane {}: {}\n", command, describeIcmpOpenFailure(error));
    return false;
}

}  // namespace halvane::cli

int main(int argc, char** argv) {
    CLI::App app{"halvane: home-network diagnostics"};
    app.require_subcommand(1);
    int exitStatus = 0;
    for (const auto& add : halvane::cli::commandRegistry())
        add(app, exitStatus);
    CLI11_PARSE(app, argc, argv);
    return exitStatus;
}
