#pragma once
// Sub-commands register themselves: each cli/<name>_command.cpp defines one
// `static CommandRegistration` that adds its sub-command to the app.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane::cli {

// The exit statuses every sub-command keeps to.
enum ExitStatus : int {
    exitSuccess = 0,
    exitNothingFound = 1,  // ran, but no reply, no device, destination not reached
    exitUsage = 2,         // a usage or setup error; nothing (more) ran
    exitSubmission = 3,    // scan: the submission failed
    exitInterrupted = 130,
};

inline constexpr const char* kExitStatusHelp =
    "Exit status: 0 success, 1 ran but found nothing (no reply), 2 usage or setup error,\n"
    "3 submission failed (scan), 130 interrupted.\n";

struct CommonOptions {
    std::string interface;   // --interface IF
    std::string deployment;  // --deployment FILE
};

// Adds --deployment, and --interface unless the command cannot honour one.
void addCommonOptions(CLI::App& command, CommonOptions& options, bool withInterface = true);
// Loads the deployment file (if any), checks that --interface names an existing interface and
// puts it in the deployment; false after printing one line "halvane COMMAND: ...".
bool applyCommonOptions(std::string_view command, const CommonOptions& options);
// The check every command that needs ICMP makes once, before it starts: true when an ICMP socket
// of `family` opens; otherwise prints "halvane COMMAND: cannot open an ICMP socket: ..." (with
// what to change) and returns false, and the command exits with status 2.
// Blocks SIGINT and SIGTERM in the calling thread and returns them as a set, for sigtimedwait:
// a command takes its stop signal there, not in a handler (stopping takes locks). Call it before
// the library starts its threads, so that every thread inherits the mask.
sigset_t blockStopSignals();
bool icmpSocketAvailable(std::string_view command, int family);
// Whether the kernel has a route to `address` (of `family`, through `interface` when given): a UDP
// socket connects without sending anything. 0 or an errno such as ENETUNREACH.
int routeError(const std::string& address, int family, const std::string& interface);
// The reverse name of an IPv4 or IPv6 address (a zone "%eth0" is allowed), as the resolver gives
// it; none when there is none. Blocks for the look-up. The name comes from outside: print it
// through terminalText.
std::optional<std::string> reverseName(const std::string& address);
// An earlier spelling of an option, kept working but not shown in the help; a value it refuses
// is named by that spelling.
template <typename T>
CLI::Option* addHiddenAlias(CLI::App& command, const std::string& name, T& variable,
                            CLI::Validator check) {
    auto named = CLI::Validator(
        [name, check](std::string& value) mutable {
            std::string why = check(value);
            return why.empty() ? why : name + ": " + why;
        },
        "");
    return command.add_option(name, variable)->check(named)->group("");
}
// Puts "Examples:" and the exit statuses under a command's help.
void addExamples(CLI::App& command, std::string_view examples);

using AddCommand = std::function<void(CLI::App& app, int& exitStatus)>;
std::vector<AddCommand>& commandRegistry();

struct CommandRegistration {
    explicit CommandRegistration(AddCommand add) { commandRegistry().push_back(std::move(add)); }
};

}  // namespace halvane::cli
