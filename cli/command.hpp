#pragma once
// Sub-commands register themselves: each cli/<name>_command.cpp defines one
// `static CommandRegistration` that adds its sub-command to the app.
#include <CLI/CLI.hpp>
#include <functional>
#include <string>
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

using AddCommand = std::function<void(CLI::App& app, int& exitStatus)>;
std::vector<AddCommand>& commandRegistry();

struct CommandRegistration {
    explicit CommandRegistration(AddCommand add) { commandRegistry().push_back(std::move(add)); }
};

}  // namespace halvane::cli
