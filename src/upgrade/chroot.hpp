// The private tree the package manager runs in: which datasets of the clone
// are mounted where, the host directories bound into it, and taking it all
// down again, whatever was mounted inside it meanwhile.
#pragma once

#include <optional>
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

// The private directory the clone is mounted at, and everything mounted
// below it. Whatever is mounted there when the object goes is unmounted,
// children first, and the directory removed once nothing is mounted on it.
class Chroot {
  public:
    // Creates "{parent}/vorlune-upgrade.XXXXXX" (mode 0700) and returns its
    // path with every link resolved, as the mount table shows it.
    static Result<std::string> make_dir(const std::string& parent);

    // `proc` finds processes left inside; `mountinfo` is the mount table.
    Chroot(process::Runner& runner, std::string dir, std::string proc, std::string mountinfo);
    Chroot(const Chroot&) = delete;
    Chroot& operator=(const Chroot&) = delete;
    ~Chroot();

    const std::string& dir() const { return m_dir; }

    // Runs one step; a mount point is made a directory first, reached from
    // the directory without following any link.
    Result<void> mount(const MountStep& step);

    // Makes sure `rel` below the directory is a directory, reached without
    // following any link.
    Result<void> make_dir_below(const std::string& rel) { return ensure_dir(rel); }

    // Stops the processes left inside, unmounts everything mounted at or
    // below the directory as the mount table shows it (what this run mounted
    // and whatever was mounted inside since), children first, going on past
    // failures, then removes the directory. A failure reads
    // "{first failure} — still mounted: {mount points}" and leaves the
    // directory. Without a readable mount table, what this run mounted is
    // unmounted, newest first.
    Result<void> release();

  private:
    Result<void> ensure_dir(const std::string& rel);
    // The mount points at or below the directory, in unmounting order.
    std::optional<std::vector<std::string>> mounted_below() const;

    process::Runner& m_runner;
    std::string m_dir;
    std::string m_proc;
    std::string m_mountinfo;
    std::vector<std::string> m_mounted;
    bool m_released = false;
};

// The processes whose root directory is `dir` or lies below it, found
// through the `root` links of `proc` (only live processes count).
std::vector<int> processes_inside(const std::string& proc, const std::string& dir);

// Ends the processes inside `dir` (left behind by a package manager, or
// outliving it after a signal), SIGTERM first, SIGKILL for what remains
// after a grace period, so that the directory can be unmounted.
void stop_processes_inside(const std::string& proc, const std::string& dir);

} // namespace vl::upgrade
