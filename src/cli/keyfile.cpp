#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

void add_keyfile(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand("keyfile", "Keyfile container ops: create / enroll / add-recovery / rotate");
    for (const char* name : {"create", "enroll", "add-recovery", "enroll-automation", "passwd", "rekey", "rotate"}) {
        reg.on_run(group->add_subcommand(name), not_available(std::string("keyfile ") + name));
    }
}

} // namespace vl::cli
