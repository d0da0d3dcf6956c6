// `install`: the boot stage into /boot (single-slot) or into an A/B slot,
// with its grub.d snippet. A dry run unless --confirm.
#pragma once

#include "cli/app.hpp"

namespace vl::cli {

// Adds `install`.
void add_install(CLI::App& root, Registry& reg);

} // namespace vl::cli
