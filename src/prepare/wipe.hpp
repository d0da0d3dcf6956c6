// Clearing whole disks for a fresh layout: the partition table with sgdisk,
// then every signature (file systems, RAID, LUKS) with wipefs. Contents are
// not overwritten.
#pragma once

#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/output.hpp"

namespace vl::prepare {

// What wipe_disks wiped (or, in a dry run, would wipe).
struct WipeOutcome {
    std::vector<std::string> wiped;
    bool dry_run = true;
};

// Wipes each disk in order; the first failing program stops the run, leaving
// earlier disks wiped and later ones untouched.
Result<WipeOutcome> wipe_disks(const std::vector<std::string>& disks, bool dry_run);

// Runs one program (or only logs it in a dry run); a failure carries the
// program's standard error.
Result<void> run_wipe_step(const std::string& program, const std::vector<std::string>& args,
                     bool dry_run);

Json to_json(const WipeOutcome& outcome);

// The multi-line text for people, ending in a newline.
std::string render_text(const WipeOutcome& outcome);

} // namespace vl::prepare
