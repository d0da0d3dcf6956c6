// `vorlune list|promote|rollback`: inspect the A/B slots and move the trial
// state in vorlune.env. promote and rollback are dry runs unless --confirm.
#pragma once

#include "cli/app.hpp"

namespace vl::cli {

// Adds `vorlune` and its subcommands.
void add_vorlune(CLI::App& root, Registry& reg);

} // namespace vl::cli
