#include "tests/support/shell.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>

namespace halvane::test {

ShellRun runShell(const std::string& commandLine) {
    ShellRun run;
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (pipe == nullptr)
        return run;
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe) != nullptr)
        run.output += buffer.data();
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string halvaneCommand() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "halvane")
        .string();
}

}  // namespace halvane::test
