// The wipe command's runner, apart from its grammar so that tests can point
// the in-use check at a tree of their own.
#pragma once

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "disk/usage.hpp"

namespace vl::cli {

// The wipe command line, parsed.
struct WipeArgs {
    std::vector<std::string> disks;
    bool yes_really_wipe = false;
};

// Wipes (a dry run unless --yes-really-wipe) and prints the outcome.
Result<void> run_wipe(const WipeArgs& args, const Globals& g, const disk::UsageProbe& probe);

// The wipe command, reading the live host's disk use.
void add_wipe(CLI::App& root, Registry& reg);

// The wipe command with its in-use check reading through `probe`.
void add_wipe(CLI::App& root, Registry& reg, disk::UsageProbe probe);

} // namespace vl::cli
