#include <fmt/core.h>
#include <CLI/CLI.hpp>

#include "halvane/halvane.hpp"

int main(int argc, char** argv) {
    CLI::App app{"halvane: home-network diagnostics"};
    app.require_subcommand(1);
    CLI11_PARSE(app, argc, argv);
    return 0;
}
