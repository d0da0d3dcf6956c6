/*
 * Keeps service actions from running in a chroot by putting a deny script at usr/sbin/policy-rc.d,
 * and finds and removes what a killed run left there. ServiceHold::install opens the root, usr and
 * sbin in turn, moves an existing policy file to the saved name, then writes ours through a staged
 * temporary and a commit. release removes the policy file only while its bytes still match ours,
 * and renames the saved one back unless the name is taken again. find_left_hold reads the same two
 * names to report leftovers, left_hold_removal words the shell command, and remove_left_hold
 * carries it out.
 */
#include "upgrade/services.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "upgrade/log_target.hpp"
#include "util/atomic_file.hpp"
#include "util/log.hpp"

namespace vl::upgrade {

namespace {

constexpr std::string_view k_name = "policy-rc.d";

// True when anything sits at `name`, a dangling link included: AT_SYMLINK_NOFOLLOW stats the link
// itself, not what it points to.
bool exists_at(int dirfd, std::string_view name) {
    struct stat st {};
    return ::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Both names resolve through the same directory descriptor, so the rename stays inside one
// directory; the message gives both full paths.
Result<void> rename_at(const dir::DirFd& d, std::string_view from, std::string_view to) {
    if (::renameat(d.fd.get(), std::string(from).c_str(), d.fd.get(), std::string(to).c_str()) !=
        0) {
        return fail_os(fmt::format("rename {} -> {}", d.child(from), d.child(to)), errno);
    }
    return {};
}

// Upper bound on the bytes read when checking a policy file; k_policy_deny is far below 64 KiB.
constexpr std::size_t k_policy_max = 64 * 1024;

// Whether `name` in `sbin` is our policy file; a missing one is not.
Result<bool> ours_at(const dir::DirFd& sbin, std::string_view name) {
    auto content = dir::read_regular(sbin.fd.get(), std::string(name), k_policy_max);
    if (!content) {
        // An absent file is not ours and is not a failure.
        if (content.error().os_code() == ENOENT) {
            return false;
        }
        // Not readable as a small regular file: not ours.
        if (content.error().os_code() == 0) {
            return false;
        }
        // Any other OS error is passed on with "read {path}" in front.
        return std::unexpected(content.error().context(fmt::format("read {}", sbin.child(name))));
    }
    return is_our_policy(*content);
}

} // namespace

// Byte for byte: a copy with one character edited, or one more line feed, is not ours.
bool is_our_policy(std::string_view content) {
    return content == k_policy_deny;
}

Result<std::optional<LeftHold>> find_left_hold(const std::string& root) {
    auto top = dir::open(root);
    if (!top) {
        return std::unexpected(top.error().context(fmt::format("open {}", root)));
    }
    // An absent usr/sbin means no hold could have been installed here, so there is nothing to
    // report.
    if (!exists_at(top->fd.get(), "usr/sbin")) {
        return std::nullopt;
    }
    auto usr = TRY(dir::open_child(*top, "usr", false));
    auto sbin = TRY(dir::open_child(usr, "sbin", false));
    LeftHold left{.sbin = sbin.path};
    left.saved = exists_at(sbin.fd.get(), k_policy_saved);
    const bool there = exists_at(sbin.fd.get(), k_name);
    // The short circuit reads the file only when something is there.
    left.ours = there && TRY(ours_at(sbin, k_name));
    left.theirs = there && !left.ours;
    // A policy file that is not ours, with no saved file beside it, is the root's own: nothing is
    // reported.
    if (!left.ours && !left.saved) {
        return std::nullopt;
    }
    return left;
}

// Traced: theirs gives "rm saved, or mv saved policy"; ours without saved gives "rm policy"; saved
// with ours, or saved alone, gives "rm -f policy && mv saved policy", where -f covers the case
// with no policy file.
std::string left_hold_removal(const LeftHold& left) {
    const std::string policy = left.sbin + "/" + std::string(k_name);
    const std::string saved = left.sbin + "/" + std::string(k_policy_saved);
    if (left.theirs) {
        return fmt::format("rm {}, or mv {} {}", saved, saved, policy);
    }
    if (!left.saved) {
        return fmt::format("rm {}", policy);
    }
    return fmt::format("rm -f {} && mv {} {}", policy, saved, policy);
}

bool left_hold_removable(const LeftHold& left) {
    return !(left.theirs && left.saved);
}

Result<void> remove_left_hold(const LeftHold& left) {
    if (!left_hold_removable(left)) {
        return fail("refusing to choose between {} and {}: {}",
                    left.sbin + "/" + std::string(k_name),
                    left.sbin + "/" + std::string(k_policy_saved), left_hold_removal(left));
    }
    auto sbin = dir::open(left.sbin);
    if (!sbin) {
        return std::unexpected(sbin.error().context(fmt::format("open {}", left.sbin)));
    }
    // Checked again on the descriptor: only our own file is removed.
    if (TRY(ours_at(*sbin, k_name))) {
        // ENOENT is tolerated because the file may go between the check and the unlink.
        if (::unlinkat(sbin->fd.get(), std::string(k_name).c_str(), 0) != 0 && errno != ENOENT) {
            return fail_os(fmt::format("remove {}", sbin->child(k_name)), errno);
        }
    }
    // The saved file goes back only into a free name, so a policy file that appeared meanwhile is
    // never overwritten.
    if (left.saved && !exists_at(sbin->fd.get(), k_name)) {
        TRY(rename_at(*sbin, k_policy_saved, k_name));
    }
    return {};
}

Result<ServiceHold> ServiceHold::install(const std::string& root) {
    ServiceHold hold;
    auto top = dir::open(root);
    if (!top) {
        return std::unexpected(top.error().context(fmt::format("open {}", root)));
    }
    // A root without usr/sbin runs no invoke-rc.d: there is nothing to hold.
    if (!exists_at(top->fd.get(), "usr/sbin")) {
        LOG_DEBUG(k_log_target, "{} has no usr/sbin: no service policy to hold", root);
        return hold;
    }
    auto usr = TRY(dir::open_child(*top, "usr", false));
    auto sbin = TRY(dir::open_child(usr, "sbin", false));
    if (exists_at(sbin.fd.get(), k_name)) {
        // Moving another file onto the saved name would overwrite the file already saved there, so
        // the hold is refused.
        if (exists_at(sbin.fd.get(), k_policy_saved)) {
            return fail("refusing to hold services in {}: {} exists already", root,
                        sbin.child(k_policy_saved));
        }
        TRY(rename_at(sbin, k_name, k_policy_saved));
        hold.m_saved = true;
    }
    // The hold owns sbin before the write, so any failure below destroys a hold whose destructor
    // runs release.
    hold.m_sbin = std::move(sbin);
    // Mode 0755 so invoke-rc.d can run it; commit renames the temporary over policy-rc.d.
    auto staged =
        atomic_file::stage_write(*hold.m_sbin, k_policy_deny, k_name, "policy-rc.d.vltmp", 0755);
    if (!staged) {
        return std::unexpected(staged.error()); // the destructor puts a saved file back
    }
    TRY(staged->commit());
    LOG_DEBUG(k_log_target, "service actions held by {}", hold.m_sbin->child(k_name));
    return hold;
}

ServiceHold::ServiceHold(ServiceHold&& other) noexcept
    : m_sbin(std::move(other.m_sbin)), m_saved(other.m_saved) {
    // The moved-from hold is emptied, so only one object ever releases.
    other.m_sbin.reset();
    other.m_saved = false;
}

ServiceHold::~ServiceHold() {
    // A destructor cannot return the error, so it is logged.
    if (auto r = release(); !r) {
        LOG_WARN(k_log_target, "{}", r.error().message());
    }
}

Result<void> ServiceHold::release() {
    // Released or moved from: nothing to do, so repeated calls and the destructor after release
    // are harmless.
    if (!m_sbin) {
        return {};
    }
    dir::DirFd sbin = std::move(*m_sbin);
    // m_sbin is cleared first, so a release that fails part way is never retried.
    m_sbin.reset();
    std::optional<Error> first;
    // A policy file the upgraded packages put in place of ours is theirs: it stays.
    auto ours = ours_at(sbin, k_name);
    if (!ours) {
        first = ours.error();
    } else if (*ours && ::unlinkat(sbin.fd.get(), std::string(k_name).c_str(), 0) != 0 &&
               errno != ENOENT) {
        first = fail_os(fmt::format("remove {}", sbin.child(k_name)), errno).error();
    }
    if (m_saved) {
        m_saved = false;
        // The name is taken by a file that is not ours, so the saved one stays and the warning
        // names both ways to keep one.
        if (exists_at(sbin.fd.get(), k_name)) {
            LOG_WARN(k_log_target, "{} stays beside the {} the upgrade installed; keep one: {}",
                     sbin.child(k_policy_saved), sbin.child(k_name),
                     left_hold_removal({.sbin = sbin.path, .saved = true, .theirs = true}));
        } else if (auto r = rename_at(sbin, k_policy_saved, k_name); !r && !first) {
            first = r.error();
        }
    }
    if (first) {
        return std::unexpected(*first);
    }
    return {};
}

} // namespace vl::upgrade
