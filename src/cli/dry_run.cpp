#include "cli/dry_run.hpp"

#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::cli {

void log_dry_run(std::string_view target, const process::PlanRecorder& plan) {
    for (const auto& argv : plan.planned()) {
        LOG_INFO(target, "[dry-run] {}", text::lossy_utf8(process::join(argv)));
    }
}

} // namespace vl::cli
