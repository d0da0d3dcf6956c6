#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_system(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand("system", "Re-inspect host: boot mode, partition tools, BE list (read-only). Available here too as a sanity check during installs");
    for (const char* name : {"info", "boot-mode", "secure-boot", "partition-tools"}) {
        reg.on_run(group->add_subcommand(name), not_available(std::string("system ") + name));
    }
}

} // namespace vl::cli
