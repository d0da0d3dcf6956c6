// The read-only `system` command group: the host snapshot in full or in pieces.
#pragma once

#include <string>

#include "cli/app.hpp"
#include "system/snapshot.hpp"
#include "util/error.hpp"

namespace vl::cli {

// The subcommands of the `system` group, in order.
enum class SystemCmd { Info, BootMode, SecureBoot, PartitionTools };

// Exactly what `system {cmd}` prints for `host`: a pretty JSON value and a
// newline with `json`, otherwise the text block. Fails only when the JSON
// cannot be serialised.
Result<std::string> system_output(SystemCmd cmd, bool json, const system::Host& host);

// Adds `system` and its subcommands.
void add_system(CLI::App& root, Registry& reg);

} // namespace vl::cli
