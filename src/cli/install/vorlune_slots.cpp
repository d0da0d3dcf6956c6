/*
 * Registers the `vorlune` group with list, promote and rollback, each running the not_available
 * handler named "vorlune {name}".
 */
#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_vorlune(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand("vorlune", "vorlune self-upgrade A/B slots (ADR 0009): list / promote / rollback. Staging is `install --slot {A|B|inactive} [--promote]`");
    for (const char* name : {"list", "promote", "rollback"}) {
        reg.on_run(group->add_subcommand(name), not_available(std::string("vorlune ") + name));
    }
}

} // namespace vl::cli
