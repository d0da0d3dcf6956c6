/*
 * Builds and tears down a chroot for an upgrade. make_dir creates a uniquely named directory;
 * Chroot mounts into it step by step and runs the package manager's commands inside it. release
 * unmounts everything below it and removes it. The points that mount() recorded are the fallback
 * unmount list when the mount table cannot be read. Teardown first stops processes whose root lies
 * inside the directory, and it runs once, whether the caller or the destructor starts it.
 */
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
#include "upgrade/log_target.hpp"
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
    // Left off so that a signal that interrupted the upgrade does not also interrupt the clean-up
    // program.
    cmd.forward_signals = false;
    TRY(process::run_checked(runner, cmd,
                             {.name = process::Wording::Name::ProgramAndArgs,
                              .detail = process::Wording::Detail::Stderr,
                              .log_target = k_target}));
    return {};
}

} // namespace

Result<std::string> resolved_dir(const std::string& path) {
    std::error_code ec;
    std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec) {
        return fail_os(fmt::format("open {}", path), ec.value());
    }
    return real.string();
}

Result<std::string> Chroot::make_dir(process::Runner& runner, const std::string& parent) {
    std::string dir = parent + "/vorlune-upgrade.XXXXXX";
    TRY(runner.change({}, [&]() -> Result<void> {
        // mkdtemp replaces the six X characters in place, so dir then holds the name actually
        // created.
        if (::mkdtemp(dir.data()) == nullptr) {
            return fail_os(fmt::format("mkdir {}", dir), errno);
        }
        return {};
    }));
    return dir;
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
    // A noted signal stops the run before any directory is made or program started.
    TRY(signals::check());
    if (step.mounts) {
        TRY(make_dir_below(step.rel));
    }
    TRY(be::run(m_runner, "mount", step.args));
    if (step.mounts) {
        // Recorded only after mount succeeded, so the fallback list never holds a point that was
        // not mounted.
        m_mounted.push_back(path_below(m_dir, step.rel));
    }
    return {};
}

std::optional<std::vector<std::string>> Chroot::mounted_below() const {
    // An unreadable table gives nothing, which take_down reads as "use the recorded list"; an
    // empty list instead means nothing is mounted below.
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

Result<void> Chroot::make_dir_below(const std::string& rel) {
    return m_runner.change({}, [&] { return ensure_dir(rel); });
}

Result<void> Chroot::run_package_manager(const PackageManager& pm, bool to_stderr) {
    for (const auto& command : pm.commands) {
        TRY(signals::check());
        // Each command is prefixed with chroot and the directory, so it runs with that directory
        // as its root.
        std::vector<std::string> argv{"chroot", m_dir};
        argv.insert(argv.end(), command.begin(), command.end());
        process::when_made(m_runner, [&] {
            LOG_INFO(k_target, "running in the chroot: {}", process::join(command));
        });
        process::Command cmd(argv);
        // A distribution's own upgrade never waits for a person: what would
        // ask reads end of file and fails instead.
        cmd.in = pm.interactive ? process::Input::Inherit : process::Input::Null;
        // With to_stderr, the program's standard output goes to standard error instead.
        cmd.out = to_stderr ? process::Output::Stderr : process::Output::Inherit;
        cmd.err = process::Output::Inherit;
        auto out = m_runner.run(cmd);
        if (!out) {
            return fail(process::describe_failure(cmd.argv, out.error(), {}));
        }
        // Checked after the program ends, so a signal during its run takes precedence over its
        // exit status.
        TRY(signals::check());
        if (!out->success()) {
            return fail("package manager failed (exit {}): {}", out->status.code_or_minus1(),
                        process::join(command));
        }
    }
    return {};
}

Result<void> Chroot::release() {
    if (m_released) {
        return {};
    }
    // Set before the teardown runs, so the destructor does not repeat a release that failed.
    m_released = true;
    return m_runner.change(
        fmt::format("unmount everything below {}, children first, and remove it", m_dir),
        [&] { return take_down(); });
}

Result<void> Chroot::take_down() {
    // Anything still running in the chroot holds its mounts busy.
    if (!m_mounted.empty()) {
        stop_processes_inside(m_proc, m_dir);
    }
    std::vector<std::string> order;
    if (auto below = mounted_below()) {
        order = std::move(*below);
    } else {
        // The reverse of the mount order unmounts the last mounted point first, children before
        // parents.
        order.assign(m_mounted.rbegin(), m_mounted.rend());
    }
    std::optional<Error> first;
    std::vector<std::string> failed;
    for (const auto& point : order) {
        // Every point is tried even after a failure, and only the first error is kept for the
        // message.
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
        // When nothing is left mounted despite a failure, the run falls through and still removes
        // the directory.
        if (!stuck.empty()) {
            std::ranges::reverse(stuck); // parents first, as they were mounted
            return fail("{} — still mounted: {}", first->message(), fmt::join(stuck, ", "));
        }
    }
    // rmdir removes only an empty directory, so anything left inside makes the whole release fail.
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
    // Empty pieces from leading, doubled or trailing slashes are skipped: "a//b/" walks a, then b,
    // each opened relative to the one before.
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
        // Non-numeric entries of proc fail to parse and are skipped, as is pid 0.
        auto pid = text::parse_unsigned(name, INT32_MAX);
        if (!pid || *pid == 0) {
            continue;
        }
        std::error_code ec;
        const std::string root = std::filesystem::read_symlink(proc + "/" + name + "/root", ec);
        // The slash in the prefix test keeps "/x/root2" from matching "/x/root".
        if (ec || !(root == dir || root.starts_with(dir + "/"))) {
            continue;
        }
        // Signal 0 only tests that the process still exists and may be signalled.
        if (::kill(static_cast<pid_t>(*pid), 0) == 0) {
            pids.push_back(static_cast<int>(*pid));
        }
    }
    return pids;
}

void stop_processes_inside(const std::string& proc, const std::string& dir) {
    // SIGKILL goes only to processes still inside after SIGTERM and its wait.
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
            // Up to 50 waits of 100 ms, about five seconds per signal, ending early once none
            // remain.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

} // namespace vl::upgrade
