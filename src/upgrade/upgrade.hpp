// Upgrading the system without touching the running root: clone the running
// boot environment, mount the clone privately, run the package manager inside
// it with chroot, unmount everything and arm a one-shot boot of the clone.
// Given a runner that only records (a dry run), the whole plan is left in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "be/environment.hpp"
#include "util/runner.hpp"

namespace vl::upgrade {

// The logger target of the upgrade's events, dry-run plans included.
inline constexpr std::string_view k_log_target = "vorlune::install::upgrade";

// The host facts the upgrade depends on besides programs on PATH.
struct Context {
    be::Context be;                   // the clock and the ESP of the one-shot marker
    std::string root = "/";           // the running system, whose os-release picks the default
    std::string temp_parent = "/tmp"; // where the private mount directory goes
    std::string systemd_dir = "/run/systemd/system"; // present when systemd runs the host
    std::string proc = "/proc"; // where processes left inside the chroot are found
};

struct Request {
    std::optional<std::string> new_be;          // a leaf name or a full dataset name
    std::optional<std::string> package_manager; // run by /bin/sh -c inside the clone
    bool reboot = true;
};

// What runs inside the clone: each command is an argument vector for chroot.
struct PackageManager {
    std::vector<std::vector<std::string>> commands;
    std::string display;      // the commands joined by " && "
    bool interactive = false; // reads this process's standard input (else /dev/null)
};

// One step of the run and how it went ("done", or "planned" in a dry run).
struct StepResult {
    std::string step;
    std::string result;
};

struct UpgradeOutcome {
    std::string running_be;
    std::string new_be;
    std::string snapshot;
    std::string package_manager;
    std::vector<StepResult> steps;
    bool reboot_requested = false;
    bool dry_run = false;
};

Json to_json(const UpgradeOutcome& o);
// Several lines, each ending in a line feed: what was done and how to keep or drop it.
std::string render_text(const UpgradeOutcome& o);

// The value of `key` in os-release `content` (quotes and backslash escapes
// removed), or none.
std::optional<std::string> os_release_value(std::string_view content, std::string_view key);

// The package manager to run: `custom` by /bin/sh -c, otherwise the default of
// the distribution that the os-release `content` names (ID, then ID_LIKE).
// `source` names the file in messages.
Result<PackageManager> choose_package_manager(const std::optional<std::string>& custom,
                                              const std::optional<std::string>& content,
                                              std::string_view source);

// The os-release of the system below `root` (etc/os-release, else
// usr/lib/os-release); links are resolved inside `root`, never outside it.
Result<std::string> read_os_release(const std::string& root);

// The full dataset name of the new environment beside `running`: `requested`
// (a leaf, or a full name beside `running`), or "{leaf}-upgrade-{stamp}".
// Refuses names that are not valid dataset names.
Result<std::string> new_be_name(const std::string& running,
                                const std::optional<std::string>& requested,
                                std::string_view stamp);

// "YYYYMMDD-HHMMSS" of the clock's UTC time.
std::string name_stamp(const be::Clock& clock);

// The processes whose root directory is `dir` or lies below it, found
// through the `root` links of `proc` (only live processes count).
std::vector<int> processes_inside(const std::string& proc, const std::string& dir);

// Ends the processes inside `dir` (left behind by a package manager, or
// outliving it after a signal), SIGTERM first, SIGKILL for what remains
// after a grace period, so that the directory can be unmounted.
void stop_processes_inside(const std::string& proc, const std::string& dir);

// Clones the running environment, upgrades the clone in a private chroot and
// arms a one-shot boot of it. Everything mounted is unmounted (children first)
// and the mount directory removed on every path, signals included. A failure
// after the clone exists keeps the clone, arms nothing and names the clone
// with the command that destroys it. Does not reboot (see `reboot`). Every
// change goes through `runner` (the package manager's output streams to this
// process's terminal, and a signal is passed on to it); queries run for real.
Result<UpgradeOutcome> upgrade(const Request& req, process::Runner& runner,
                               const Context& ctx = {});

// "systemctl reboot" where systemd runs the host, "reboot" elsewhere.
std::vector<std::string> reboot_command(const Context& ctx = {});

// Reboots the host through `runner`.
Result<void> reboot(process::Runner& runner, const Context& ctx = {});

} // namespace vl::upgrade
