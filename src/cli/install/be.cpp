/*
 * Registers `be` with six subcommands, from list to gc, each running the handler not_available
 * builds for "be {name}".
 */
#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_be(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand("be", "Boot Environment lifecycle: list / clone / boot-next / promote / destroy / gc");
    for (const char* name : {"list", "clone", "boot-next", "promote", "destroy", "gc"}) {
        reg.on_run(group->add_subcommand(name), not_available(std::string("be ") + name));
    }
}

} // namespace vl::cli
