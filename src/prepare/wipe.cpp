#include "prepare/wipe.hpp"

#include <fmt/format.h>

#include "prepare/disks.hpp"
#include "util/text.hpp"

namespace vl::prepare {

Result<WipeOutcome> wipe_disks(const std::vector<std::string>& disks, process::Runner& runner,
                               const disk::UsageProbe& probe) {
    const process::Wording wording{.name = process::Wording::Name::Program};
    if (disks.empty()) {
        return fail("no disks to wipe");
    }
    auto nodes = TRY(disk_nodes(disks));
    // wipefs --force overrides its own check of a busy device: ours comes
    // first, for every disk before the first is touched, and every disk stays
    // held (claimed exclusively and locked) until the last program ended.
    // The programs open the node a link points to, which is the node held.
    const auto held = TRY(disk::check_free(nodes, "wipe", probe));
    WipeOutcome out;
    for (std::size_t i = 0; i < held.size(); ++i) {
        const disk::FreeDisk& d = held[i];
        if (i > 0) {
            TRY(disk::recheck(d, "wipe", probe));
        }
        TRY(process::run_checked(runner, process::Command({"sgdisk", "--zap-all", d.node}),
                                 wording));
        TRY(process::run_checked(runner, process::Command({"wipefs", "--all", "--force", d.node}),
                                 wording));
        process::when_made(runner, [&] { reread_partitions(d, k_wipe_log_target); });
        out.wiped.push_back(d.path);
    }
    return out;
}

Json to_json(const WipeOutcome& o) {
    Json j = Json::object();
    j["wiped"] = o.wiped;
    j["dry_run"] = o.dry_run;
    return j;
}

std::string render_text(const WipeOutcome& o) {
    std::string out = fmt::format("wiped {} disk(s)\n", o.wiped.size());
    for (const auto& disk : o.wiped) {
        out += fmt::format("  {}\n", text::lossy_utf8(disk));
    }
    if (o.dry_run) {
        out += "(dry-run; no commands executed)\n";
    }
    return out;
}

} // namespace vl::prepare
