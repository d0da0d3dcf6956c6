// Which datasets of the clone are mounted where below the private mount
// directory, and the host directories bound into it, so that the clone looks
// to the package manager as the running system looks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/mount_table.hpp"
#include "util/runner.hpp"

namespace vl::upgrade {

// One dataset of the running environment as zfs lists it.
struct SourceDataset {
    std::string name;
    std::string canmount;   // "on", "off" or "noauto"
    std::string mountpoint; // a path, "legacy" or "none"
};

// The lines "name TAB canmount TAB mountpoint" of a zfs listing, in order;
// lines with fewer fields are skipped.
std::vector<SourceDataset> parse_source_datasets(std::string_view zfs_output);

// The datasets of `running` (itself first) with the properties that say
// where each is mounted, asked of zfs through `runner`.
Result<std::vector<SourceDataset>> source_datasets(process::Runner& runner,
                                                   const std::string& running);

// One dataset of the clone and where it goes below the mount directory ("" for
// the directory itself, otherwise a relative path such as "var/log").
struct DatasetMount {
    std::string dataset;
    std::string rel;
};

// What to mount of `clone`, made from `source` whose datasets `datasets`
// lists (source names, the source first), so that the clone looks as the
// source does: each dataset where its mountpoint says, relative to the
// source's own mountpoint; a "legacy" one where the running system has the
// source's dataset mounted (`running`); none with canmount=off or
// mountpoint=none. The clone's root comes first, then each mount before the
// mounts below it. A mountpoint with a ".." component is refused.
Result<std::vector<DatasetMount>> plan_mounts(const std::string& source, const std::string& clone,
                                              const std::vector<SourceDataset>& datasets,
                                              const std::vector<mount_table::Entry>& running);

// What the package manager's scripts need inside the tree, mounted in this
// order: the host's devices (with its pseudo-terminals), processes and
// sysfs, bound; and a /run of their own. The host's /run is never shown to
// them: its pid files, init's sockets and runlevel would let a script stop,
// start or restart services of the running system.
struct SystemMount {
    std::string_view rel;
    std::string_view fstype; // empty: a bind of the host's /{rel}
};
inline constexpr SystemMount k_system_mounts[] = {
    {"dev", ""}, {"dev/pts", ""}, {"proc", ""}, {"sys", ""}, {"run", "tmpfs"}};
// The options of the tree's own /run.
inline constexpr std::string_view k_run_options = "mode=0755,nosuid,nodev";

// `rel` below `dir`: `dir` itself when `rel` is empty.
std::string path_below(const std::string& dir, const std::string& rel);

// One mount(8) call that builds the tree.
struct MountStep {
    std::vector<std::string> args; // the arguments of mount
    std::string rel;               // the mount point, relative to the directory
    bool mounts = true;            // false for a change of an existing mount
};

// The calls that mount `datasets` at `dir` and the system mounts: the
// clone's root, then made private so that nothing mounted below it reaches
// the host; the other datasets; each bind, each made private too, so that
// what the package manager mounts below /proc or /dev stays in the tree; the
// tree's own /run.
std::vector<MountStep> mount_steps(const std::vector<DatasetMount>& datasets,
                                   const std::string& dir);

} // namespace vl::upgrade
