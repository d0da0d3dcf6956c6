// `upgrade` with an explicit host context, so that tests can point the
// running system, the mount directory's parent, the ESP and the clock at
// temp directories and fixed values.
#pragma once

#include "cli/app.hpp"
#include "upgrade/upgrade.hpp"

namespace vl::cli {

// Adds `upgrade`; its runner uses `ctx` for every host path and the clock.
void add_upgrade(CLI::App& root, Registry& reg, upgrade::Context ctx);

} // namespace vl::cli
