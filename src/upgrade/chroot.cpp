#include "upgrade/chroot.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "be/query.hpp"
#include "upgrade/upgrade.hpp"
#include "util/dir.hpp"
#include "util/dir_stream.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::upgrade {

namespace {

constexpr std::string_view k_target = k_log_target;

// Runs a clean-up program: it still runs after a signal was noted, and the
// signal is not passed on to it. "{argv} failed: {stderr}".
Result<void> run_cleanup(process::Runner& runner, std::vector<std::string> argv) {
    process::Command cmd(std::move(argv));
    cmd.forward_signals = false;
    TRY(process::run_checked(runner, cmd,
                             {.name = process::Wording::Name::ProgramAndArgs,
                              .detail = process::Wording::Detail::Stderr,
                              .log_target = k_target}));
    return {};
}

std::string path_below(const std::string& dir, const std::string& rel) {
    return rel.empty() ? dir : dir + "/" + rel;
}

// `mountpoint` as a path relative to `base` (a mount point, "/" for the
// top), without empty or "." components; none when it does not lie at or
// below `base` or climbs with "..".
std::optional<std::string> relative_to(std::string_view mountpoint, std::string_view base) {
    if (base != "/") {
        if (!mountpoint.starts_with(base) ||
            (mountpoint.size() > base.size() && mountpoint[base.size()] != '/')) {
            return std::nullopt;
        }
        mountpoint.remove_prefix(base.size());
    }
    std::string rel;
    while (!mountpoint.empty()) {
        auto slash = mountpoint.find('/');
        std::string_view part = mountpoint.substr(0, slash);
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

std::vector<SourceDataset> parse_source_datasets(std::string_view zfs_output) {
    std::vector<SourceDataset> out;
    for (auto line : text::split_lines(zfs_output)) {
        auto fields = text::split(line, '\t');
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
        if (d.name == source && d.mountpoint.starts_with('/')) {
            base = d.mountpoint;
        }
    }
    std::vector<DatasetMount> root{{clone, ""}};
    std::vector<DatasetMount> rest;
    for (const auto& d : datasets) {
        if (!d.name.starts_with(source + "/")) {
            continue; // the root is mounted first anyway; anything else is not ours
        }
        if (d.canmount == "off" || d.mountpoint == "none") {
            continue;
        }
        std::string where = d.mountpoint;
        if (where == "legacy") {
            // Mounted by the host's own configuration: where it is mounted now.
            std::optional<std::string> at;
            for (const auto& e : running) {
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
        if (!rel) {
            rel = relative_to(where, "/");
        }
        if (!rel) {
            return fail("refusing to mount the clone of {} — its mountpoint {} climbs out of the "
                        "boot environment",
                        d.name, text::quote(d.mountpoint));
        }
        rest.push_back({clone + d.name.substr(source.size()), std::move(*rel)});
    }
    // A mount comes before the mounts below it: a path sorts before the
    // paths it is a prefix of.
    std::ranges::stable_sort(rest, {}, &DatasetMount::rel);
    root.insert(root.end(), std::make_move_iterator(rest.begin()),
                std::make_move_iterator(rest.end()));
    return root;
}

std::vector<MountStep> mount_steps(const std::vector<DatasetMount>& datasets,
                                   const std::string& dir) {
    std::vector<MountStep> steps;
    for (const auto& d : datasets) {
        steps.push_back({{"-t", "zfs", "-o", "zfsutil", d.dataset, path_below(dir, d.rel)}, d.rel});
        if (d.rel.empty() && steps.size() == 1) {
            steps.push_back({{"--make-private", dir}, "", false});
        }
    }
    for (const auto& m : k_system_mounts) {
        const std::string rel(m.rel);
        if (m.fstype.empty()) {
            steps.push_back({{"--bind", "/" + rel, path_below(dir, rel)}, rel});
            steps.push_back({{"--make-private", path_below(dir, rel)}, rel, false});
        } else {
            steps.push_back({{"-t", std::string(m.fstype), "-o", std::string(k_run_options),
                              std::string(m.fstype), path_below(dir, rel)},
                             rel});
        }
    }
    return steps;
}

Result<std::string> Chroot::make_dir(const std::string& parent) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(parent, ec);
    if (ec) {
        return fail_os(fmt::format("open {}", parent), ec.value());
    }
    std::string templ = (real / "vorlune-upgrade.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
        return fail_os(fmt::format("mkdir {}", templ), errno);
    }
    return templ;
}

Chroot::Chroot(process::Runner& runner, std::string dir, std::string proc, std::string mountinfo)
    : m_runner(runner), m_dir(std::move(dir)), m_proc(std::move(proc)),
      m_mountinfo(std::move(mountinfo)) {}

Chroot::~Chroot() {
    if (auto r = release(); !r) {
        LOG_WARN(k_target, "{}", r.error().message());
    }
}

Result<void> Chroot::mount(const MountStep& step) {
    TRY(signals::check());
    if (step.mounts) {
        TRY(ensure_dir(step.rel));
    }
    TRY(be::run(m_runner, "mount", step.args));
    if (step.mounts) {
        m_mounted.push_back(path_below(m_dir, step.rel));
    }
    return {};
}

std::optional<std::vector<std::string>> Chroot::mounted_below() const {
    auto table = read_file(m_mountinfo);
    if (!table) {
        return std::nullopt;
    }
    std::vector<std::string> points;
    for (auto& e : mount_table::below(mount_table::parse(*table), m_dir)) {
        points.push_back(std::move(e.point));
    }
    return points;
}

Result<void> Chroot::release() {
    if (m_released) {
        return {};
    }
    m_released = true;
    // Anything still running in the chroot holds its mounts busy.
    if (!m_mounted.empty()) {
        stop_processes_inside(m_proc, m_dir);
    }
    std::vector<std::string> order;
    if (auto below = mounted_below()) {
        order = std::move(*below);
    } else {
        order.assign(m_mounted.rbegin(), m_mounted.rend());
    }
    std::optional<Error> first;
    std::vector<std::string> failed;
    for (const auto& point : order) {
        if (auto r = run_cleanup(m_runner, {"umount", point}); !r) {
            failed.push_back(point);
            if (!first) {
                first = r.error();
            }
        }
    }
    m_mounted.clear();
    if (first) {
        // What the table shows is what truly stays; without a table, what failed.
        auto stuck = mounted_below().value_or(failed);
        if (!stuck.empty()) {
            std::ranges::reverse(stuck); // parents first, as they were mounted
            return fail("{} — still mounted: {}", first->message(), fmt::join(stuck, ", "));
        }
    }
    if (::rmdir(m_dir.c_str()) != 0) {
        return fail_os(fmt::format("remove {}", m_dir), errno);
    }
    return {};
}

Result<void> Chroot::ensure_dir(const std::string& rel) {
    auto d = dir::open(m_dir);
    if (!d) {
        return std::unexpected(d.error().context(fmt::format("open {}", m_dir)));
    }
    dir::DirFd at = std::move(*d);
    std::string_view rest = rel;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
        if (part.empty()) {
            continue;
        }
        at = TRY(dir::open_child(at, part, true));
    }
    return {};
}

std::vector<int> processes_inside(const std::string& proc, const std::string& dir) {
    std::vector<int> pids;
    Dir d(::opendir(proc.c_str()));
    if (!d) {
        return pids;
    }
    auto names = read_dir_names(d.get());
    if (!names) {
        return pids;
    }
    for (const auto& name : *names) {
        auto pid = text::parse_unsigned(name, INT32_MAX);
        if (!pid || *pid == 0) {
            continue;
        }
        std::error_code ec;
        const std::string root = std::filesystem::read_symlink(proc + "/" + name + "/root", ec);
        if (ec || !(root == dir || root.starts_with(dir + "/"))) {
            continue;
        }
        if (::kill(static_cast<pid_t>(*pid), 0) == 0) {
            pids.push_back(static_cast<int>(*pid));
        }
    }
    return pids;
}

void stop_processes_inside(const std::string& proc, const std::string& dir) {
    for (int sig : {SIGTERM, SIGKILL}) {
        auto pids = processes_inside(proc, dir);
        if (pids.empty()) {
            return;
        }
        for (int pid : pids) {
            LOG_WARN(k_target, "stopping process {} left running in {} ({})", pid, dir,
                     sig == SIGTERM ? "SIGTERM" : "SIGKILL");
            ::kill(pid, sig);
        }
        // A grace period: long enough to exit cleanly, and never a verdict.
        for (int i = 0; i < 50 && !processes_inside(proc, dir).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

} // namespace vl::upgrade
