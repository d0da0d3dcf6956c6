// `disk`: read-only inspection of block devices: the physical disks a pool
// could be built from, one device, or every LUKS header.
#pragma once

#include "cli/app.hpp"

namespace vl::cli {

// Adds `disk` and its subcommands (discover, info, scan-luks).
void add_disk(CLI::App& root, Registry& reg);

} // namespace vl::cli
