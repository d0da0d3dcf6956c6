#include "upgrade/upgrade.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "be/change.hpp"
#include "upgrade/services.hpp"
#include "util/dir.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/runner.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::upgrade {

namespace {

constexpr std::string_view k_target = k_log_target;
constexpr std::size_t k_os_release_max = 64 * 1024;
// Longest dataset name ZFS accepts, terminating NUL excluded.
constexpr std::size_t k_dataset_name_max = 255;
// What the package manager's scripts need inside the chroot, mounted in this
// order: the host's devices (with its pseudo-terminals), processes and sysfs,
// and a /run of their own. The host's /run is never shown to them: its pid
// files, init's sockets and runlevel would let a script stop, start or
// restart services of the running system.
struct ChrootMount {
    std::string_view rel;
    std::array<std::string_view, 5> args; // empty ones are left out
};
constexpr std::array<ChrootMount, 5> k_chroot_mounts = {{
    {"dev", {"--bind", "/dev"}},
    {"dev/pts", {"--bind", "/dev/pts"}},
    {"proc", {"--bind", "/proc"}},
    {"sys", {"--bind", "/sys"}},
    {"run", {"-t", "tmpfs", "-o", "mode=0755,nosuid,nodev", "tmpfs"}},
}};

std::vector<std::string> mount_args(const ChrootMount& m) {
    std::vector<std::string> args;
    for (auto a : m.args) {
        if (!a.empty()) {
            args.emplace_back(a);
        }
    }
    return args;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    for (auto raw : text::split_lines(text)) {
        auto line = text::trim(raw);
        if (!line.empty()) {
            lines.emplace_back(line);
        }
    }
    return lines;
}

bool valid_component(std::string_view c) {
    if (c.empty() || c == "." || c == ".." || c.starts_with('-')) {
        return false;
    }
    return std::ranges::all_of(c, [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '-' || ch == '.' || ch == ':';
    });
}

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

// The private directory the clone is mounted at, and everything mounted
// below it. Whatever is still mounted when the object goes is unmounted in
// reverse order (children and binds before their parents), and the
// directory is removed once nothing is mounted on it.
class Mounts {
  public:
    // Creates "{parent}/vorlune-upgrade.XXXXXX" (mode 0700).
    static Result<std::string> make_dir(const std::string& parent) {
        std::string templ = parent + "/vorlune-upgrade.XXXXXX";
        if (::mkdtemp(templ.data()) == nullptr) {
            return fail_os(fmt::format("mkdir {}", templ), errno);
        }
        return templ;
    }

    Mounts(process::Runner& runner, std::string dir, std::string proc)
        : m_runner(runner), m_dir(std::move(dir)), m_proc(std::move(proc)) {}
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;
    ~Mounts() {
        if (auto r = release(); !r) {
            LOG_WARN(k_target, "{}", r.error().message());
        }
    }

    const std::string& dir() const { return m_dir; }

    // Makes sure `rel` below the directory is a directory, never through a link.
    Result<void> make_subdir(const std::string& rel) { return ensure_dir(rel); }

    // Makes sure `rel` (below the directory, "" for itself) is a directory
    // reached without any link, creating what is missing, and mounts there.
    Result<void> mount(std::vector<std::string> args, const std::string& rel) {
        TRY(signals::check());
        std::string target = rel.empty() ? m_dir : m_dir + "/" + rel;
        TRY(ensure_dir(rel));
        args.push_back(target);
        TRY(be::run(m_runner, "mount", args));
        m_mounted.push_back(target);
        return {};
    }

    // Unmounts in reverse order, going on past failures, then removes the
    // directory. The first failure is reported; a directory that still has
    // something mounted on it stays.
    Result<void> release() {
        if (m_released) {
            return {};
        }
        m_released = true;
        // Anything still running in the chroot holds its mounts busy.
        if (!m_mounted.empty()) {
            stop_processes_inside(m_proc, m_dir);
        }
        std::optional<Error> first;
        std::vector<std::string> stuck;
        for (auto it = m_mounted.rbegin(); it != m_mounted.rend(); ++it) {
            if (auto r = run_cleanup(m_runner, {"umount", *it}); !r) {
                stuck.push_back(*it);
                if (!first) {
                    first = r.error();
                }
            }
        }
        m_mounted.clear();
        if (first) {
            std::ranges::reverse(stuck);
            return fail("{} — still mounted: {}", first->message(), fmt::join(stuck, ", "));
        }
        if (::rmdir(m_dir.c_str()) != 0) {
            return fail_os(fmt::format("remove {}", m_dir), errno);
        }
        return {};
    }

  private:
    Result<void> ensure_dir(const std::string& rel) {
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

    process::Runner& m_runner;
    std::string m_dir;
    std::string m_proc;
    std::vector<std::string> m_mounted;
    bool m_released = false;
};

// Wraps a failure after the clone exists so that the message says what
// stays and how to remove it.
Error kept(const Error& cause, const std::string& running, const std::string& clone) {
    return Error::other(fmt::format(
        "{} — the new boot environment {} is kept for inspection, the running one ({}) is "
        "unchanged and no one-shot boot is armed; remove it with: vorlune-install be destroy {} "
        "--yes",
        cause.message(), clone, running, clone));
}

// Runs the package manager's commands in the chroot, its output streaming to
// this process's terminal.
Result<void> run_package_manager(process::Runner& runner, const PackageManager& pm,
                                 const std::string& dir) {
    for (const auto& command : pm.commands) {
        TRY(signals::check());
        std::vector<std::string> argv{"chroot", dir};
        argv.insert(argv.end(), command.begin(), command.end());
        LOG_INFO(k_target, "running in the chroot: {}", process::join(command));
        process::Command cmd(argv);
        // A distribution's own upgrade never waits for a person: what would
        // ask reads end of file and fails instead.
        cmd.in = pm.interactive ? process::Input::Inherit : process::Input::Null;
        cmd.out = process::Output::Inherit;
        cmd.err = process::Output::Inherit;
        auto out = runner.run(cmd);
        if (!out) {
            return fail(process::describe_failure(cmd.argv, out.error(), {}));
        }
        TRY(signals::check());
        if (!out->success()) {
            return fail("package manager failed (exit {}): {}", out->status.code_or_minus1(),
                        process::join(command));
        }
    }
    return {};
}

// The datasets of `clone`, parents first, as paths relative to its root.
Result<std::vector<std::pair<std::string, std::string>>> datasets_of(const std::string& clone) {
    std::string names = TRY(be::zfs({"list", "-H", "-o", "name", "-r", clone}));
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& name : lines_of(names)) {
        if (name != clone && !name.starts_with(clone + "/")) {
            continue;
        }
        std::string rel = name == clone ? "" : name.substr(clone.size() + 1);
        out.emplace_back(std::move(name), std::move(rel));
    }
    // Parents before children whatever order zfs printed: a parent's path is a prefix.
    std::ranges::stable_sort(out, {}, [](const auto& p) { return p.second; });
    return out;
}

} // namespace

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

std::optional<std::string> os_release_value(std::string_view content, std::string_view key) {
    for (const auto& raw : lines_of(content)) {
        std::string_view line = raw;
        if (line.starts_with('#') || !line.starts_with(key) || line.size() <= key.size() ||
            line[key.size()] != '=') {
            continue;
        }
        std::string_view v = text::trim(line.substr(key.size() + 1));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        std::string value;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) {
                ++i;
            }
            value += v[i];
        }
        return value;
    }
    return std::nullopt;
}

Result<PackageManager> choose_package_manager(const std::optional<std::string>& custom,
                                              const std::optional<std::string>& content,
                                              std::string_view source) {
    if (custom) {
        if (text::trim(*custom).empty()) {
            return fail("--package-manager must not be empty");
        }
        return PackageManager{
            .commands = {{"/bin/sh", "-c", *custom}}, .display = *custom, .interactive = true};
    }
    if (!content) {
        return fail("cannot choose a package manager: {} is missing — pass --package-manager CMD",
                    source);
    }
    std::vector<std::string> ids;
    std::string id = os_release_value(*content, "ID").value_or("");
    std::ranges::transform(id, id.begin(), [](unsigned char c) { return std::tolower(c); });
    ids.push_back(id);
    for (const auto& like : lines_of(os_release_value(*content, "ID_LIKE").value_or(""))) {
        std::string_view rest = like;
        while (!rest.empty()) {
            auto sp = rest.find(' ');
            if (auto word = text::trim(rest.substr(0, sp)); !word.empty()) {
                ids.emplace_back(word);
            }
            rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
        }
    }
    for (const auto& candidate : ids) {
        PackageManager pm;
        if (candidate == "debian") {
            // No question waits for an answer: debconf takes its defaults, a
            // changed configuration file keeps the administrator's version
            // (the package's lands beside it as .dpkg-dist), and neither the
            // change log viewer nor the restart helper runs.
            const std::vector<std::string> env = {"env", "DEBIAN_FRONTEND=noninteractive",
                                                  "APT_LISTCHANGES_FRONTEND=none",
                                                  "NEEDRESTART_SUSPEND=1"};
            auto apt = [&](std::initializer_list<std::string> args) {
                std::vector<std::string> argv = env;
                argv.push_back("apt-get");
                argv.insert(argv.end(), args);
                return argv;
            };
            pm.commands = {apt({"update"}),
                           apt({"-y", "-o", "Dpkg::Options::=--force-confdef", "-o",
                                "Dpkg::Options::=--force-confold", "full-upgrade"})};
        } else if (candidate == "alpine") {
            pm.commands = {{"apk", "upgrade", "--available"}};
        } else if (candidate == "gentoo") {
            pm.commands = {{"emerge", "--update", "--deep", "--newuse", "@world"}};
        } else {
            continue;
        }
        std::vector<std::string> shown;
        for (const auto& c : pm.commands) {
            shown.push_back(process::join(c));
        }
        pm.display = fmt::format("{}", fmt::join(shown, " && "));
        return pm;
    }
    return fail("no default package manager for ID={} in {} — pass --package-manager CMD",
                text::quote(id), source);
}

Result<std::string> read_os_release(const std::string& root) {
    namespace fs = std::filesystem;
    const fs::path base(root);
    std::optional<Error> first;
    for (fs::path rel : {fs::path("etc/os-release"), fs::path("usr/lib/os-release")}) {
        // Links are resolved by hand against `root`, so that a system mounted
        // elsewhere never sends the read outside it.
        for (int hops = 0; hops < 16; ++hops) {
            fs::path full = base / rel;
            struct stat st {};
            if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                break;
            }
            std::error_code ec;
            fs::path target = fs::read_symlink(full, ec);
            if (ec) {
                break;
            }
            fs::path joined =
                (target.is_absolute() ? target.relative_path() : rel.parent_path() / target)
                    .lexically_normal();
            // ".." above the root stays at the root, as it does for a chroot.
            rel.clear();
            for (const auto& part : joined) {
                if (!(rel.empty() && part == "..")) {
                    rel /= part;
                }
            }
        }
        std::string full = (base / rel).string();
        auto content = dir::read_regular(AT_FDCWD, full, k_os_release_max);
        if (content) {
            return std::move(*content);
        }
        if (!first) {
            first = content.error().context(fmt::format("read {}", full));
        }
    }
    return std::unexpected(*first);
}

std::string name_stamp(const be::Clock& clock) {
    std::string iso = be::utc_now_iso8601(clock); // YYYY-MM-DDTHH:MM:SSZ
    return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "-" + iso.substr(11, 2) +
           iso.substr(14, 2) + iso.substr(17, 2);
}

Result<std::string> new_be_name(const std::string& running,
                                const std::optional<std::string>& requested,
                                std::string_view stamp) {
    auto slash = running.rfind('/');
    if (slash == std::string::npos) {
        return fail("the running root {} is a pool's top dataset, not a boot environment", running);
    }
    const std::string parent = running.substr(0, slash);
    std::string name;
    if (!requested) {
        name = fmt::format("{}/{}-upgrade-{}", parent, running.substr(slash + 1), stamp);
    } else if (requested->find('/') == std::string::npos) {
        name = parent + "/" + *requested;
    } else {
        name = *requested;
    }
    auto leaf_at = name.rfind('/');
    std::string_view leaf = std::string_view(name).substr(leaf_at + 1);
    if (!valid_component(leaf) || name.size() > k_dataset_name_max) {
        return fail("invalid boot environment name {} — use letters, digits and _ - . : only, "
                    "at most {} characters in all",
                    text::quote(requested.value_or(name)), k_dataset_name_max);
    }
    if (name.substr(0, leaf_at) != parent) {
        return fail("refusing {}: a new boot environment goes beside the running one, below {}",
                    text::quote(*requested), parent);
    }
    return name;
}

Result<UpgradeOutcome> upgrade(const Request& req, process::Runner& runner, const Context& ctx) {
    auto running_or = be::running_be(ctx.be);
    if (!running_or) {
        return fail("cannot find the running boot environment (is / on ZFS?): {}",
                    running_or.error().message());
    }
    const std::string running = *running_or;

    std::optional<std::string> os_release;
    std::string source = (std::filesystem::path(ctx.root) / "etc/os-release").string();
    if (!req.package_manager) {
        auto read = read_os_release(ctx.root);
        if (!read) {
            return fail("cannot choose a package manager: {} — pass --package-manager CMD",
                        read.error().message());
        }
        os_release = std::move(*read);
    }
    const PackageManager pm = TRY(choose_package_manager(req.package_manager, os_release, source));

    const std::string clone = TRY(new_be_name(running, req.new_be, name_stamp(ctx.be.clock)));
    const std::string parent = running.substr(0, running.rfind('/'));
    for (const auto& existing :
         lines_of(TRY(be::zfs({"list", "-H", "-o", "name", "-r", parent})))) {
        if (existing == clone) {
            return fail("refusing to upgrade into {} — it exists already", clone);
        }
    }

    UpgradeOutcome o;
    o.running_be = running;
    o.new_be = clone;
    o.package_manager = pm.display;
    o.reboot_requested = req.reboot;
    o.dry_run = !runner.executes();
    const std::string done = o.dry_run ? "planned" : "done";
    auto step = [&](std::string name) { o.steps.push_back({std::move(name), done}); };

    if (o.dry_run) {
        auto planned = TRY(be::clone(running, clone, runner, ctx.be));
        o.snapshot = planned.snapshot;
        step("clone");
        const std::string dir = ctx.temp_parent + "/vorlune-upgrade.XXXXXX";
        auto names = TRY(be::zfs({"list", "-H", "-o", "name", "-r", running}));
        std::vector<std::string> rels;
        for (const auto& name : lines_of(names)) {
            if (name == running || name.starts_with(running + "/")) {
                rels.push_back(name.substr(running.size()));
            }
        }
        std::ranges::stable_sort(rels);
        for (const auto& rel : rels) {
            TRY(be::run(runner, "mount", {"-t", "zfs", "-o", "zfsutil", clone + rel, dir + rel}));
        }
        for (const auto& m : k_chroot_mounts) {
            auto args = mount_args(m);
            args.push_back(fmt::format("{}/{}", dir, m.rel));
            TRY(be::run(runner, "mount", args));
        }
        step("mount");
        runner.note(fmt::format("hold service starts and stops: write {}/{} (exit 101) for the run",
                                dir, k_policy_rc_d));
        for (const auto& command : pm.commands) {
            std::vector<std::string> args{dir};
            args.insert(args.end(), command.begin(), command.end());
            TRY(be::run(runner, "chroot", args));
        }
        step("package_manager");
        runner.note(fmt::format("unmount everything below {}, children first, and remove it", dir));
        step("unmount");
        TRY(be::boot_next(clone, runner, ctx.be));
        step("boot_next");
        return o;
    }

    // From here on a signal ends the process only after everything mounted
    // is unmounted and the directory removed; the package manager gets the
    // signal passed on and is waited for.
    signals::DeferTermination deferred;
    TRY(signals::check());
    LOG_INFO(k_target, "cloning {} -> {}", running, clone);
    auto cloned = be::clone(running, clone, runner, ctx.be);
    if (!cloned) {
        return fail("{} — the running boot environment ({}) is unchanged; whatever was made of {} "
                    "stays (remove it with: vorlune-install be destroy {} --yes)",
                    cloned.error().message(), running, clone, clone);
    }
    o.snapshot = cloned->snapshot;
    step("clone");

    auto upgraded = [&]() -> Result<void> {
        auto datasets = TRY(datasets_of(clone));
        Mounts mounts(runner, TRY(Mounts::make_dir(ctx.temp_parent)), ctx.proc);
        LOG_INFO(k_target, "mounting {} at {}", clone, mounts.dir());
        for (const auto& [name, rel] : datasets) {
            TRY(mounts.mount({"-t", "zfs", "-o", "zfsutil", name}, rel));
        }
        for (const auto& m : k_chroot_mounts) {
            TRY(mounts.mount(mount_args(m), std::string(m.rel)));
        }
        TRY(mounts.make_subdir("run/lock"));
        step("mount");
        auto hold = TRY(ServiceHold::install(mounts.dir()));
        LOG_INFO(k_target, "upgrading {} with: {}", clone, pm.display);
        TRY(run_package_manager(runner, pm, mounts.dir()));
        TRY(hold.release());
        step("package_manager");
        LOG_INFO(k_target, "unmounting {}", mounts.dir());
        TRY(mounts.release());
        step("unmount");
        return {};
    }();
    if (!upgraded) {
        return fail(kept(upgraded.error(), running, clone));
    }

    // A signal that came while unmounting: stop before arming anything.
    if (auto interrupted = signals::check(); !interrupted) {
        return fail(kept(interrupted.error(), running, clone));
    }
    LOG_INFO(k_target, "arming a one-shot boot of {}", clone);
    if (auto armed = be::boot_next(clone, runner, ctx.be); !armed) {
        return fail(kept(armed.error(), running, clone));
    }
    step("boot_next");
    return o;
}

std::vector<std::string> reboot_command(const Context& ctx) {
    struct stat st {};
    if (::stat(ctx.systemd_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return {"systemctl", "reboot"};
    }
    return {"reboot"};
}

Result<void> reboot(process::Runner& runner, const Context& ctx) {
    auto argv = reboot_command(ctx);
    if (runner.executes()) {
        LOG_INFO(k_target, "rebooting: {}", process::join(argv));
    }
    const std::string program = argv.front();
    argv.erase(argv.begin());
    return be::run(runner, program, argv);
}

Json to_json(const UpgradeOutcome& o) {
    Json steps = Json::array();
    for (const auto& s : o.steps) {
        steps.push_back(Json{{"step", s.step}, {"result", s.result}});
    }
    return Json{{"running_be", o.running_be}, {"new_be", o.new_be},
                {"snapshot", o.snapshot},     {"package_manager", o.package_manager},
                {"steps", std::move(steps)},  {"reboot_requested", o.reboot_requested},
                {"dry_run", o.dry_run}};
}

std::string render_text(const UpgradeOutcome& o) {
    std::string s;
    if (o.dry_run) {
        s += fmt::format("would upgrade {} into {} via snapshot {} (dry-run)\n", o.running_be,
                         o.new_be, o.snapshot);
    } else {
        s += fmt::format("upgraded {} into {} via snapshot {}\n", o.running_be, o.new_be,
                         o.snapshot);
    }
    s += fmt::format("package manager: {}\n", o.package_manager);
    s += fmt::format("next boot only:  {}\n", o.new_be);
    s += fmt::format("keep it:         vorlune-install be promote {} --confirm\n", o.new_be);
    s += fmt::format("drop it:         vorlune-install be destroy {} --yes\n", o.new_be);
    s += o.reboot_requested ? "reboot:          now\n" : "reboot:          not requested\n";
    return s;
}

} // namespace vl::upgrade
