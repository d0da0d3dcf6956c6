// `topology plan`: the vdev layout a topology grammar gives over a disk set,
// planned without touching a disk.
#pragma once

#include "cli/app.hpp"

namespace vl::cli {

// Adds `topology` and its subcommands.
void add_topology(CLI::App& root, Registry& reg);

} // namespace vl::cli
