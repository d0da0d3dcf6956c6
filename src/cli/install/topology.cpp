/*
 * Registers the `topology` group; its one subcommand, `plan`, runs the not_available handler named
 * "topology plan".
 */
#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_topology(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand("topology", "Plan a vdev topology (data + special/log/cache/spare) over a disk set");
    for (const char* name : {"plan"}) {
        reg.on_run(group->add_subcommand(name), not_available(std::string("topology ") + name));
    }
}

} // namespace vl::cli
