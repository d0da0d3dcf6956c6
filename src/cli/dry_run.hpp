// The command layer's rendering of a dry run's plan.
#pragma once

#include <string_view>

#include "util/runner.hpp"

namespace vl::cli {

// Logs each command line of `plan`, in order, at info level under `target` as
// "[dry-run] {program} {arguments}" (invalid UTF-8 replaced).
void log_dry_run(std::string_view target, const process::PlanRecorder& plan);

} // namespace vl::cli
