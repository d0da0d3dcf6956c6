// The private tree the package manager runs in: the directory the clone is
// mounted at, the package manager's run inside it, and taking it all down
// again, whatever was mounted or left running inside meanwhile.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "upgrade/mounts.hpp"
#include "upgrade/os_release.hpp"
#include "util/error.hpp"
#include "util/runner.hpp"

namespace vl::upgrade {

// The private directory the clone is mounted at, and everything mounted
// below it. Whatever is mounted there when the object goes is unmounted,
// children first, and the directory removed once nothing is mounted on it.
// Every change goes through the runner: given a planning one, the session
// makes its checks and leaves its steps in the plan.
class Chroot {
  public:
    // Creates "{parent}/vorlune-upgrade.XXXXXX" (mode 0700) below `parent`
    // (see resolved_dir) and returns its path. A planning runner creates
    // nothing and gets that name as written.
    static Result<std::string> make_dir(process::Runner& runner, const std::string& parent);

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
    Result<void> make_dir_below(const std::string& rel);

    // Runs the package manager's commands inside, one after the other, its
    // output streaming to this process's terminal (its standard output to
    // standard error with `to_stderr`); stops at the first that fails:
    // "package manager failed (exit {code}): {command}".
    Result<void> run_package_manager(const PackageManager& pm, bool to_stderr);

    // Stops the processes left inside, unmounts everything mounted at or
    // below the directory as the mount table shows it (what this run mounted
    // and whatever was mounted inside since), children first, going on past
    // failures, then removes the directory. A failure reads
    // "{first failure} — still mounted: {mount points}" and leaves the
    // directory. Without a readable mount table, what this run mounted is
    // unmounted, newest first. A planning runner plans it as one step.
    Result<void> release();

  private:
    Result<void> ensure_dir(const std::string& rel);
    Result<void> take_down();
    // The mount points at or below the directory, in unmounting order.
    std::optional<std::vector<std::string>> mounted_below() const;

    process::Runner& m_runner;
    std::string m_dir;
    std::string m_proc;
    std::string m_mountinfo;
    std::vector<std::string> m_mounted;
    bool m_released = false;
};

// `path` with every link resolved, as the mount table shows it: "open {path}: {os error}".
Result<std::string> resolved_dir(const std::string& path);

// The processes whose root directory is `dir` or lies below it, found
// through the `root` links of `proc` (only live processes count).
std::vector<int> processes_inside(const std::string& proc, const std::string& dir);

// Ends the processes inside `dir` (left behind by a package manager, or
// outliving it after a signal), SIGTERM first, SIGKILL for what remains
// after a grace period, so that the directory can be unmounted.
void stop_processes_inside(const std::string& proc, const std::string& dir);

} // namespace vl::upgrade
