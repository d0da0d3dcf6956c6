/*
 * Registers `install-os` with the not_available handler for that name, and no options.
 */
#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_install_os(CLI::App& root, Registry& reg) {
    auto* cmd = root.add_subcommand("install-os", "Full new-system install (Alpine / Debian / Gentoo) per SPEC §13");
    reg.on_run(cmd, not_available("install-os"));
}

} // namespace vl::cli
