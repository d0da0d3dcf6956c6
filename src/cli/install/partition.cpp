/*
 * Registers `partition` with the not_available handler for that name, and no options.
 */
#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_partition(CLI::App& root, Registry& reg) {
    auto* cmd = root.add_subcommand("partition", "Apply the firmware-agnostic GPT layout (SPEC §13.13) to pool disks");
    reg.on_run(cmd, not_available("partition"));
}

} // namespace vl::cli
