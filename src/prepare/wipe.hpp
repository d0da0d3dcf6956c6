// Clearing whole disks for a fresh layout: the partition table with sgdisk,
// then every signature (file systems, RAID, LUKS) with wipefs. Contents are
// not overwritten.
#pragma once

#include <string>
#include <vector>

#include "disk/usage.hpp"
#include "util/error.hpp"
#include "util/output.hpp"
#include "util/runner.hpp"

namespace vl::prepare {

// The logger target of the wipe's events.
inline constexpr std::string_view k_wipe_log_target = "vorlune::install::wipe";

// What wipe_disks wiped (or, in a dry run, would wipe).
struct WipeOutcome {
    std::vector<std::string> wiped;
    bool dry_run = true;
};

// Wipes each disk in order, once every one was found free (a bare name is a
// node under /dev; `probe` is where their use is read, in a dry run too); the
// first failing program stops the run, leaving earlier disks wiped and later
// ones untouched.
Result<WipeOutcome> wipe_disks(const std::vector<std::string>& disks, process::Runner& runner,
                               const disk::UsageProbe& probe);

Json to_json(const WipeOutcome& outcome);

// The multi-line text for people, ending in a newline.
std::string render_text(const WipeOutcome& outcome);

} // namespace vl::prepare
