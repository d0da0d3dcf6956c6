// The `be` command group with an explicit host context, so that tests can
// point the ESP at a temp directory and fix the clock.
#pragma once

#include "be/query.hpp"
#include "cli/app.hpp"

namespace vl::cli {

// Adds `be` and its subcommands for the live host.
void add_be(CLI::App& root, Registry& reg);

// Adds `be` and its subcommands; their runners use `ctx` for the ESP and the clock.
void add_be(CLI::App& root, Registry& reg, be::Context ctx);

} // namespace vl::cli
