/*
 * Wraps another runner and records, from each successful zfs snapshot or clone command, the name
 * it made, dropping names that a later zfs destroy takes. removal turns what remains into destroy
 * commands, datasets before snapshots, and and_then chains them into one shell line.
 */
#include "upgrade/made.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "be/query.hpp"

namespace vl::upgrade {

process::RunResult MadeTracker::run(const process::Command& cmd) {
    auto r = m_inner.run(cmd);
    // Only successful zfs commands with a verb and at least one more argument count, and the name
    // is their last argument: "zfs clone pool/a@s pool/b" records pool/b.
    if (r && r->success() && cmd.argv.size() >= 3 && cmd.argv[0] == "zfs") {
        const std::string& verb = cmd.argv[1];
        const std::string& name = cmd.argv.back();
        if (verb == "snapshot" || verb == "clone") {
            m_made.push_back(name);
            m_made_any = true;
        } else if (verb == "destroy") {
            // A destroy drops every recorded name that be::destroy_takes says it covers.
            std::erase_if(m_made, [&](const auto& m) { return be::destroy_takes(name, m); });
        }
    }
    return r;
}

std::vector<std::string> MadeTracker::removal() const {
    std::vector<std::string> datasets, snapshots;
    for (const auto& m : m_made) {
        if (m.find('@') != std::string::npos) {
            snapshots.push_back(m);
            continue;
        }
        // A dataset that another recorded dataset's destroy takes is left out, since destroying
        // that other one removes it.
        bool held = std::ranges::any_of(
            m_made, [&](const auto& other) { return other != m && be::destroy_takes(other, m); });
        if (!held) {
            datasets.push_back(m);
        }
    }
    std::vector<std::string> cmds;
    for (const auto& name : datasets) {
        cmds.push_back(fmt::format("vorlune-install be destroy {} --yes", name));
    }
    for (const auto& name : snapshots) {
        cmds.push_back(fmt::format("vorlune-install be destroy {} --yes", name));
    }
    return cmds;
}

std::string and_then(const std::vector<std::string>& cmds) {
    return fmt::format("{}", fmt::join(cmds, " && "));
}

} // namespace vl::upgrade
