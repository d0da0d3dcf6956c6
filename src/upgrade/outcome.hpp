// What an upgrade reports: the environments, the package manager, each
// step and how it went; as JSON and as text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/output.hpp"

namespace vl::upgrade {

// One step of the run and how it went ("done", or "planned" in a dry run).
struct StepResult {
    std::string step;
    std::string result;
};

struct UpgradeOutcome {
    std::string running_be;
    std::string new_be;
    std::string snapshot;
    // The pool's bootfs: what boots once the one-shot boot is spent or
    // disarmed; none when unset or unreadable.
    std::optional<std::string> bootfs;
    std::string package_manager;
    std::vector<StepResult> steps;
    bool reboot_requested = false;
    bool dry_run = false;
};

Json to_json(const UpgradeOutcome& o);
// Several lines, each ending in a line feed: what was done and how to keep or
// drop it. Dropping it disarms the one-shot boot first (by arming the bootfs,
// or the running environment when there is none), since the target of the
// one-shot boot cannot be destroyed, then destroys the clone and its origin
// snapshot.
std::string render_text(const UpgradeOutcome& o);

} // namespace vl::upgrade
