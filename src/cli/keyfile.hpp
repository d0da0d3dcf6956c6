// The keyfile command group: the container's creation and passphrases, and
// the enrollment and rotation of its payload on data disks. The destructive
// subcommands are dry runs unless --confirm is given.
#pragma once

#include "cli/app.hpp"

namespace vl::cli {

// Adds `keyfile` and its subcommands.
void add_keyfile(CLI::App& root, Registry& reg);

} // namespace vl::cli
