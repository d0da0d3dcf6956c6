// The command layer's side of a dry run: which runner a changing command
// gets, the "[dry-run] ..." lines of its plan, and the `dry_run` member of
// its outcome.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/runner.hpp"

namespace vl::cli {

// The runner of one changing command. With its authorising switch it is the
// system's; without, a recorder that runs every query for real and keeps
// every change instead of making it. The library runs the same sequence
// either way; only this object knows which it was.
class Changing {
  public:
    explicit Changing(bool authorised);
    Changing(const Changing&) = delete;
    Changing& operator=(const Changing&) = delete;

    process::Runner& runner();
    // True when the changes were only recorded.
    bool dry_run() const { return !m_authorised; }
    // Logs the recorded plan as log_dry_run does; nothing after an authorised run.
    void log_plan(std::string_view target) const;
    // `outcome` with its `dry_run` member saying which it was.
    template <class Outcome> Outcome settle(Outcome outcome) const {
        outcome.dry_run = dry_run();
        return outcome;
    }

  private:
    bool m_authorised;
    process::PlanRecorder m_plan;
};

// Logs each command line of `plan`, in order, at info level under `target` as
// "[dry-run] {program} {arguments}" (invalid UTF-8 replaced).
void log_dry_run(std::string_view target, const process::PlanRecorder& plan);

// Logs each line of a plan kept as text, in order, in the same way as "[dry-run] {line}".
void log_dry_run(std::string_view target, std::span<const std::string> lines);

} // namespace vl::cli
