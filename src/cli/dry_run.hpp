// The command layer's rendering of a dry run's plan.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/runner.hpp"

namespace vl::cli {

// Logs each command line of `plan`, in order, at info level under `target` as
// "[dry-run] {program} {arguments}" (invalid UTF-8 replaced).
void log_dry_run(std::string_view target, const process::PlanRecorder& plan);

// Logs each line of a plan kept as text, in order, in the same way as "[dry-run] {line}".
void log_dry_run(std::string_view target, std::span<const std::string> lines);

} // namespace vl::cli
