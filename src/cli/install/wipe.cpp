/*
 * Registers `wipe` with the not_available handler for that name, and no options.
 */
#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_wipe(CLI::App& root, Registry& reg) {
    auto* cmd = root.add_subcommand("wipe", "Wipe partition tables and filesystem signatures");
    reg.on_run(cmd, not_available("wipe"));
}

} // namespace vl::cli
