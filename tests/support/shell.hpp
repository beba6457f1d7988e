#pragma once
// Runs a command line through the shell for a test, as people run our command.
#include <string>

namespace halvane::test {

struct ShellRun {
    int status = -1;     // the exit status; -1 when the command did not exit normally
    std::string output;  // what it wrote to the pipe (add 2>&1 for standard error too)
};

ShellRun runShell(const std::string& commandLine);

// The `halvane` command of the build tree these tests belong to (next to tests/).
std::string halvaneCommand();

}  // namespace halvane::test
