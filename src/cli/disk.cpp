#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_disk(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand("disk", "Block-device discovery + LUKS scan (read-only). Mirrors `vorlune disk` so the installer can introspect without flipping to the other binary");
    for (const char* name : {"discover", "info", "scan-luks"}) {
        reg.on_run(group->add_subcommand(name), not_available(std::string("disk ") + name));
    }
}

} // namespace vl::cli
