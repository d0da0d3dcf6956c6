// Upgrading the system without touching the running root: clone the running
// boot environment, mount the clone privately, run the package manager inside
// it with chroot, unmount everything and arm a one-shot boot of the clone.
// Given a runner that only records (a dry run), the same sequence makes the
// same checks and leaves the whole plan in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "be/query.hpp"
#include "upgrade/log_target.hpp"
#include "upgrade/outcome.hpp"
#include "util/runner.hpp"

namespace vl::upgrade {

// The host facts the upgrade depends on besides programs on PATH.
struct Context {
    be::Context be;                   // the clock, the ESP of the one-shot marker, the mount table
    std::string root = "/";           // the running system, whose os-release picks the default
    std::string temp_parent = "/tmp"; // where the private mount directory goes
    std::string systemd_dir = "/run/systemd/system"; // present when systemd runs the host
    std::string proc = "/proc"; // where processes left inside the chroot are found
    // Where the lock that lets one upgrade run at a time lives
    // ("{lock_parent}/vorlune-upgrade.lock").
    std::string lock_parent = "/run";
};

struct Request {
    std::optional<std::string> new_be;          // a leaf name or a full dataset name
    std::optional<std::string> package_manager; // run by /bin/sh -c inside the clone
    bool reboot = true;
    // The package manager writes to standard error instead of standard
    // output, which then carries nothing but the outcome (a JSON document).
    bool package_manager_to_stderr = false;
};

// Clones the running environment, upgrades the clone in a private chroot and
// arms a one-shot boot of it, holding the upgrade lock for the whole run so
// that upgrades run one at a time (a second one waits). Only what the
// source mounts is mounted, where its mountpoints say. Everything mounted
// below the chroot is unmounted (children first) and the mount directory
// removed on every path, signals included. A failure after the clone exists
// keeps the clone, arms nothing and names what this run made with the
// commands that remove it. Does not reboot (see `reboot`). Every change goes
// through `runner` (the package manager's output streams to this process's
// terminal, and a signal is passed on to it); queries run for real. A dry
// run takes no lock.
Result<UpgradeOutcome> upgrade(const Request& req, process::Runner& runner,
                               const Context& ctx = {});

// "systemctl reboot" where systemd runs the host, "reboot" elsewhere.
std::vector<std::string> reboot_command(const Context& ctx = {});

// Reboots the host through `runner`.
Result<void> reboot(process::Runner& runner, const Context& ctx = {});

} // namespace vl::upgrade
