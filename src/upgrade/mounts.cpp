/*
 * Turns the zfs listing of the running boot environment into the clone's mount plan, and that plan
 * into the mount(8) calls that build the private tree. source_datasets asks zfs for the datasets
 * and keeps the running one and its descendants. plan_mounts maps each to a path relative to the
 * mount directory, the clone's root first and parents before children. mount_steps turns the plan
 * into mount calls: the private propagation changes follow the datasets they apply to, and the
 * system mounts come after all datasets.
 */
#include "upgrade/mounts.hpp"

#include <algorithm>
#include <optional>

#include "be/query.hpp"
#include "upgrade/log_target.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::upgrade {

namespace {

constexpr std::string_view k_target = k_log_target;

// `mountpoint` as a path relative to `base` (a mount point, "/" for the
// top), without empty or "." components; none when it does not lie at or
// below `base` or climbs with "..".
std::optional<std::string> relative_to(std::string_view mountpoint, std::string_view base) {
    // With a base other than "/", the mount point must equal the base or continue with a slash:
    // "/srv" is not below base "/s", because the character after the prefix is 'r'.
    if (base != "/") {
        if (!mountpoint.starts_with(base) ||
            (mountpoint.size() > base.size() && mountpoint[base.size()] != '/')) {
            return std::nullopt;
        }
        mountpoint.remove_prefix(base.size());
    }
    // Example: "/data/./x//y" relative to "/data" gives "x/y", and "/data" itself gives "", the
    // directory itself.
    std::string rel;
    while (!mountpoint.empty()) {
        auto slash = mountpoint.find('/');
        std::string_view part = mountpoint.substr(0, slash);
        // Skips this component and its slash, or moves to the end after the last component.
        mountpoint.remove_prefix(slash == std::string_view::npos ? mountpoint.size() : slash + 1);
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            return std::nullopt;
        }
        rel += (rel.empty() ? "" : "/") + std::string(part);
    }
    return rel;
}

} // namespace

std::string path_below(const std::string& dir, const std::string& rel) {
    return rel.empty() ? dir : dir + "/" + rel;
}

std::vector<SourceDataset> parse_source_datasets(std::string_view zfs_output) {
    std::vector<SourceDataset> out;
    for (auto line : text::split_lines(zfs_output)) {
        auto fields = text::split(line, '\t');
        // Lines with fewer than three tab-separated fields or an empty name are dropped, and
        // fields past the third are ignored.
        if (fields.size() < 3 || fields[0].empty()) {
            continue;
        }
        out.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
    }
    return out;
}

Result<std::vector<DatasetMount>> plan_mounts(const std::string& source, const std::string& clone,
                                              const std::vector<SourceDataset>& datasets,
                                              const std::vector<mount_table::Entry>& running) {
    std::string base = "/";
    for (const auto& d : datasets) {
        // The last listed entry named `source` with an absolute mountpoint sets the base; without
        // one, datasets are placed relative to "/".
        if (d.name == source && d.mountpoint.starts_with('/')) {
            base = d.mountpoint;
        }
    }
    // The clone's root always goes first, at the directory itself, whatever its own properties
    // say.
    std::vector<DatasetMount> root{{clone, ""}};
    std::vector<DatasetMount> rest;
    for (const auto& d : datasets) {
        if (!d.name.starts_with(source + "/")) {
            continue; // the root is mounted first anyway; anything else is not ours
        }
        // canmount=noauto is not skipped; only off and a mountpoint of none are.
        if (d.canmount == "off" || d.mountpoint == "none") {
            continue;
        }
        std::string where = d.mountpoint;
        if (where == "legacy") {
            // Mounted by the host's own configuration: where it is mounted now.
            std::optional<std::string> at;
            for (const auto& e : running) {
                // When the table shows the dataset mounted more than once, the last entry wins.
                if (e.type == "zfs" && e.source == d.name) {
                    at = e.point;
                }
            }
            if (!at) {
                LOG_INFO(k_target,
                         "not mounting the clone of {}: its mountpoint is legacy and the running "
                         "system does not have it mounted",
                         d.name);
                continue;
            }
            where = *at;
        } else if (!where.starts_with('/')) {
            continue; // not a mount point zfs would use
        }
        // A dataset mounted outside the source's tree lies at the same path
        // below the clone's root.
        auto rel = relative_to(where, base);
        // Example: base "/root" and mountpoint "/var" fail the first try, then the fallback to "/"
        // gives "var".
        if (!rel) {
            rel = relative_to(where, "/");
        }
        if (!rel) {
            return fail("refusing to mount the clone of {} — its mountpoint {} climbs out of the "
                        "boot environment",
                        d.name, text::quote(d.mountpoint));
        }
        // The source prefix is swapped for the clone: source "rpool/ROOT/a", dataset
        // "rpool/ROOT/a/var" and clone "rpool/ROOT/b" give "rpool/ROOT/b/var".
        rest.push_back({clone + d.name.substr(source.size()), std::move(*rel)});
    }
    // A mount comes before the mounts below it: a path sorts before the
    // paths it is a prefix of.
    std::ranges::stable_sort(rest, {}, &DatasetMount::rel);
    // stable_sort keeps the listing's order among datasets planned at the same path.
    root.insert(root.end(), std::make_move_iterator(rest.begin()),
                std::make_move_iterator(rest.end()));
    return root;
}

std::vector<MountStep> mount_steps(const std::vector<DatasetMount>& datasets,
                                   const std::string& dir) {
    std::vector<MountStep> steps;
    for (const auto& d : datasets) {
        steps.push_back({{"-t", "zfs", "-o", "zfsutil", d.dataset, path_below(dir, d.rel)}, d.rel});
        // Only the first step, when it mounts at the directory itself, is followed by the change
        // that makes the directory private. That change is marked as not mounting.
        if (d.rel.empty() && steps.size() == 1) {
            steps.push_back({{"--make-private", dir}, "", false});
        }
    }
    for (const auto& m : k_system_mounts) {
        const std::string rel(m.rel);
        if (m.fstype.empty()) {
            // Each bind takes the host's path of the same name: rel "dev/pts" binds "/dev/pts"
            // onto "{dir}/dev/pts". The table's order puts "dev" before "dev/pts".
            steps.push_back({{"--bind", "/" + rel, path_below(dir, rel)}, rel});
            steps.push_back({{"--make-private", path_below(dir, rel)}, rel, false});
        } else {
            // The fstype also serves as the mount source, giving "mount -t tmpfs -o
            // mode=0755,nosuid,nodev tmpfs {dir}/run".
            steps.push_back({{"-t", std::string(m.fstype), "-o", std::string(k_run_options),
                              std::string(m.fstype), path_below(dir, rel)},
                             rel});
        }
    }
    return steps;
}

Result<std::vector<SourceDataset>> source_datasets(process::Runner& runner,
                                                   const std::string& running) {
    auto listed = TRY(be::zfs(runner, {"list", "-H", "-t", "filesystem", "-o",
                                       "name,canmount,mountpoint", "-r", running}));
    std::vector<SourceDataset> out;
    for (auto& d : parse_source_datasets(listed)) {
        // A name must equal `running` or continue with "/": "pool/be-old" does not count for
        // "pool/be".
        if (d.name == running || d.name.starts_with(running + "/")) {
            out.push_back(std::move(d));
        }
    }
    return out;
}

} // namespace vl::upgrade
