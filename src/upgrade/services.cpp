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

bool exists_at(int dirfd, std::string_view name) {
    struct stat st {};
    return ::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<void> rename_at(const dir::DirFd& d, std::string_view from, std::string_view to) {
    if (::renameat(d.fd.get(), std::string(from).c_str(), d.fd.get(), std::string(to).c_str()) !=
        0) {
        return fail_os(fmt::format("rename {} -> {}", d.child(from), d.child(to)), errno);
    }
    return {};
}

} // namespace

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
        if (exists_at(sbin.fd.get(), k_policy_saved)) {
            return fail("refusing to hold services in {}: {} exists already", root,
                        sbin.child(k_policy_saved));
        }
        TRY(rename_at(sbin, k_name, k_policy_saved));
        hold.m_saved = true;
    }
    hold.m_sbin = std::move(sbin);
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
    other.m_sbin.reset();
    other.m_saved = false;
}

ServiceHold::~ServiceHold() {
    if (auto r = release(); !r) {
        LOG_WARN(k_log_target, "{}", r.error().message());
    }
}

Result<void> ServiceHold::release() {
    if (!m_sbin) {
        return {};
    }
    dir::DirFd sbin = std::move(*m_sbin);
    m_sbin.reset();
    std::optional<Error> first;
    if (::unlinkat(sbin.fd.get(), std::string(k_name).c_str(), 0) != 0 && errno != ENOENT) {
        first = fail_os(fmt::format("remove {}", sbin.child(k_name)), errno).error();
    }
    if (m_saved) {
        m_saved = false;
        if (auto r = rename_at(sbin, k_policy_saved, k_name); !r && !first) {
            first = r.error();
        }
    }
    if (first) {
        return std::unexpected(*first);
    }
    return {};
}

} // namespace vl::upgrade
