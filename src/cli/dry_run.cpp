/*
 * Chooses the runner a changing command gets and logs a recorded plan as "[dry-run] ..." lines at
 * info level, with invalid UTF-8 replaced.
 */
#include "cli/dry_run.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::cli {

namespace {

void log_step(std::string_view target, const std::string& line) {
    LOG_INFO(target, "[dry-run] {}", text::lossy_utf8(line));
}

} // namespace

// The recorder wraps the system runner so that queries run for real even when changes are only
// recorded.
Changing::Changing(bool authorised) : m_authorised(authorised), m_plan(process::system_runner()) {}

process::Runner& Changing::runner() {
    // An authorised run bypasses the recorder, so its plan stays empty and log_plan logs nothing.
    return m_authorised ? process::system_runner() : static_cast<process::Runner&>(m_plan);
}

void Changing::log_plan(std::string_view target) const {
    log_dry_run(target, m_plan);
}

void log_dry_run(std::string_view target, const process::PlanRecorder& plan) {
    for (const auto& argv : plan.planned()) {
        log_step(target, process::join(argv));
    }
}

void log_dry_run(std::string_view target, std::span<const std::string> lines) {
    for (const auto& line : lines) {
        log_step(target, line);
    }
}

} // namespace vl::cli
