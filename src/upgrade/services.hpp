// Keeping package scripts in a chroot from starting or stopping services.
// Debian's maintainer scripts start, stop and restart services through
// invoke-rc.d, which asks /usr/sbin/policy-rc.d first; one that exits 101
// forbids every action. Inside the clone such an action would reach the
// running system (its daemons, its pid files), so the upgrade holds them for
// as long as the package manager runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/dir.hpp"
#include "util/error.hpp"

namespace vl::upgrade {

// The policy file, relative to the root it governs.
inline constexpr std::string_view k_policy_rc_d = "usr/sbin/policy-rc.d";
// Where an administrator's own policy file waits while ours is in place.
inline constexpr std::string_view k_policy_saved = "policy-rc.d.vorlune-upgrade";
// Our policy: every service action is forbidden.
inline constexpr std::string_view k_policy_deny =
    "#!/bin/sh\n"
    "# Written by vorlune-install upgrade while it upgrades this boot environment\n"
    "# in a chroot: no service starts or stops. Removed when the upgrade ends.\n"
    "exit 101\n";

// Whether `content` is our policy file, byte for byte: only that is ever
// taken for ours and removed.
bool is_our_policy(std::string_view content);

// What a hold left in `root` when its upgrade was killed (SIGKILL, a power
// cut): our policy file, the root's own one moved aside, or both. A clone
// made from such a root, and the root once booted, would start no service.
struct LeftHold {
    std::string sbin;    // {root}/usr/sbin
    bool ours = false;   // usr/sbin/policy-rc.d is our policy file
    bool saved = false;  // usr/sbin/policy-rc.d.vorlune-upgrade is there
    bool theirs = false; // usr/sbin/policy-rc.d is there and not ours
};

// The hold left in `root`, none when nothing of one is there. Nothing is
// followed through a link. "read {path}: ...".
Result<std::optional<LeftHold>> find_left_hold(const std::string& root);

// The shell command that removes what was left and puts the root's own
// policy file back ("rm -f {policy} && mv {saved} {policy}"). Beside a policy
// file that is not ours, the one to keep is the operator's choice: both ways
// are named ("rm {saved}, or mv {saved} {policy}").
std::string left_hold_removal(const LeftHold& left);

// Whether remove_left_hold can remove it: not when a policy file that is
// not ours sits beside a saved one.
bool left_hold_removable(const LeftHold& left);

// Removes our policy file and puts a saved one back: "remove {path}: ...",
// "rename {from} -> {to}: ...".
Result<void> remove_left_hold(const LeftHold& left);

// While it lives, `root`/usr/sbin/policy-rc.d forbids every service action.
// An existing policy file is moved aside and put back on release; nothing
// is followed through a link. A root without usr/sbin is left alone.
class ServiceHold {
  public:
    // Messages: "open {path}: ...", "refusing to hold services in {root}:
    // {saved} exists already", "rename {from} -> {to}: ...", and those of the
    // atomic write ("write {tmp}: ...").
    static Result<ServiceHold> install(const std::string& root);

    ServiceHold(ServiceHold&& other) noexcept;
    ServiceHold& operator=(ServiceHold&&) = delete;
    ServiceHold(const ServiceHold&) = delete;
    ServiceHold& operator=(const ServiceHold&) = delete;
    // Releases what is still held; a failure is logged.
    ~ServiceHold();

    // Removes our policy file and puts a saved one back. A policy file that
    // is not ours (one the upgraded packages installed) stays; a saved one then
    // stays beside it, with a warning. "remove {path}: ...", "rename {from} ->
    // {to}: ...".
    Result<void> release();

  private:
    ServiceHold() = default;

    std::optional<dir::DirFd> m_sbin; // none: nothing held
    bool m_saved = false;
};

} // namespace vl::upgrade
