/*
 * Registers `upgrade` with the not_available handler for that name, and no options.
 */
#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_upgrade(CLI::App& root, Registry& reg) {
    auto* cmd = root.add_subcommand("upgrade", "Clone current BE, chroot, upgrade packages + kernel, set boot-next");
    reg.on_run(cmd, not_available("upgrade"));
}

} // namespace vl::cli
