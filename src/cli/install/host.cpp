/*
 * Registers `install` with the handler that not_available builds for that name, and no options.
 */
#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_install(CLI::App& root, Registry& reg) {
    auto* cmd = root.add_subcommand("install", "Install vorlune onto this host: write /boot/vorlune-* + the grub.d/10_vorlune snippet so GRUB boots vorlune (SPEC §3/§5/§6)");
    reg.on_run(cmd, not_available("install"));
}

} // namespace vl::cli
