#pragma once
// Sub-commands register themselves: each cli/<name>_command.cpp defines one
// `static CommandRegistration` that adds its sub-command to the app.
#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::cli {

struct CommonOptions {
    std::string interface;   // --interface IF
    std::string deployment;  // --deployment FILE
};

// Adds --interface and --deployment to a sub-command and applies them before it runs.
void addCommonOptions(CLI::App& command, CommonOptions& options);
// Loads the deployment file (if any) and the interface override; false after printing an error.
bool applyCommonOptions(const CommonOptions& options);
// The check every command that needs ICMP makes once, before it starts: true when an ICMP socket
// of `family` opens; otherwise prints "halvane COMMAND: cannot open an ICMP socket: ..." (with
// what to change) and returns false, and the command exits with status 2.
bool icmpSocketAvailable(std::string_view command, int family);

using AddCommand = std::function<void(CLI::App& app, int& exitStatus)>;
std::vector<AddCommand>& commandRegistry();

struct CommandRegistration {
    explicit CommandRegistration(AddCommand add) { commandRegistry().push_back(std::move(add)); }
};

}  // namespace halvane::cli
