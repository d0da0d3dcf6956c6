/*
 * Renders an upgrade's outcome either as a JSON object or as text lines for the operator. The text
 * ends with the commands that keep or drop the new environment.
 */
#include "upgrade/outcome.hpp"

#include <fmt/format.h>

namespace vl::upgrade {

Json to_json(const UpgradeOutcome& o) {
    Json steps = Json::array();
    for (const auto& s : o.steps) {
        steps.push_back(Json{{"step", s.step}, {"result", s.result}});
    }
    return Json{{"running_be", o.running_be},
                {"new_be", o.new_be},
                {"snapshot", o.snapshot},
                {"bootfs", o.bootfs ? Json(*o.bootfs) : Json(nullptr)},
                {"package_manager", o.package_manager},
                {"steps", std::move(steps)},
                {"reboot_requested", o.reboot_requested},
                {"dry_run", o.dry_run}};
}

std::string render_text(const UpgradeOutcome& o) {
    std::string s;
    // Only the first line differs between a dry run and a real one.
    if (o.dry_run) {
        s += fmt::format("would upgrade {} into {} via snapshot {} (dry-run)\n", o.running_be,
                         o.new_be, o.snapshot);
    } else {
        s += fmt::format("upgraded {} into {} via snapshot {}\n", o.running_be, o.new_be,
                         o.snapshot);
    }
    s += fmt::format("package manager: {}\n", o.package_manager);
    s += fmt::format("next boot only:  {}\n", o.new_be);
    s += fmt::format("keep it:         vorlune-install be promote {} --confirm\n", o.new_be);
    // Dropping first points the next boot back at the current bootfs, or at the running
    // environment when bootfs is unknown, then destroys the new environment and, after it, the
    // snapshot it was cloned from.
    s += fmt::format("drop it:         vorlune-install be boot-next {} --confirm && "
                     "vorlune-install be destroy {} --yes && vorlune-install be destroy {} --yes\n",
                     o.bootfs.value_or(o.running_be), o.new_be, o.snapshot);
    s += o.reboot_requested ? "reboot:          now\n" : "reboot:          not requested\n";
    return s;
}

} // namespace vl::upgrade
