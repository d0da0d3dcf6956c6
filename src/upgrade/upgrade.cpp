#include "upgrade/upgrade.hpp"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "be/change.hpp"
#include "upgrade/services.hpp"
#include "util/dir.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/runner.hpp"
#include "util/signals.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::upgrade {

namespace {

constexpr std::string_view k_target = k_log_target;
// Longest dataset or snapshot name ZFS accepts, terminating NUL excluded.
constexpr std::size_t k_dataset_name_max = 255;
constexpr std::string_view k_lock_name = "vorlune-upgrade.lock";

bool valid_component(std::string_view c) {
    if (c.empty() || c == "." || c == ".." || c.starts_with('-')) {
        return false;
    }
    return std::ranges::all_of(c, [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '-' || ch == '.' || ch == ':';
    });
}

// Passes every command on and keeps what the successful ones made: snapshots
// and clones, less what a later destroy took back.
class MadeTracker final : public process::Runner {
  public:
    explicit MadeTracker(process::Runner& inner) : m_inner(inner) {}
    process::RunResult run(const process::Command& cmd) override {
        auto r = m_inner.run(cmd);
        if (r && r->success() && cmd.argv.size() >= 3 && cmd.argv[0] == "zfs") {
            const std::string& verb = cmd.argv[1];
            const std::string& name = cmd.argv.back();
            if (verb == "snapshot" || verb == "clone") {
                m_made.push_back(name);
                m_made_any = true;
            } else if (verb == "destroy") {
                std::erase_if(m_made, [&](const auto& m) { return be::destroy_takes(name, m); });
            }
        }
        return r;
    }
    process::RunResult query(const process::Command& cmd) override { return m_inner.query(cmd); }
    Result<void> change(std::string_view step, const process::Step& make,
                        const process::Step& rehearse) override {
        return m_inner.change(step, make, rehearse);
    }

    // The commands that remove what was made: each dataset that no other
    // one holds, then the snapshots (a clone goes before its origin). Empty
    // when nothing was made.
    std::vector<std::string> removal() const {
        std::vector<std::string> datasets, snapshots;
        for (const auto& m : m_made) {
            if (m.find('@') != std::string::npos) {
                snapshots.push_back(m);
                continue;
            }
            bool held = std::ranges::any_of(m_made, [&](const auto& other) {
                return other != m && be::destroy_takes(other, m);
            });
            if (!held) {
                datasets.push_back(m);
            }
        }
        std::vector<std::string> cmds;
        for (const auto& name : datasets) {
            cmds.push_back(fmt::format("vorlune-install be destroy {} --yes", name));
        }
        for (const auto& name : snapshots) {
            cmds.push_back(fmt::format("vorlune-install be destroy {} --yes", name));
        }
        return cmds;
    }

    // Whether this run made anything, removed since or not.
    bool made_any() const { return m_made_any; }

  private:
    process::Runner& m_inner;
    std::vector<std::string> m_made;
    bool m_made_any = false;
};

std::string and_then(const std::vector<std::string>& cmds) {
    return fmt::format("{}", fmt::join(cmds, " && "));
}

// A failure before the clone was complete. The clone removes what it made
// and its message says so, or says what is left and how to remove it; only
// this run's making is ever named (a dataset of that name made by another
// run stays out of it).
Error clone_failed(const Error& cause, const std::string& running, const MadeTracker& made) {
    return Error::other(fmt::format("{} — the running boot environment ({}) is unchanged{}",
                                    cause.message(), running,
                                    made.made_any() ? "" : " and nothing was made"));
}

// Wraps a failure after the clone exists so that the message says what
// stays and how to remove it.
Error kept(const Error& cause, const std::string& running, const std::string& clone,
           const MadeTracker& made) {
    return Error::other(fmt::format(
        "{} — the new boot environment {} is kept for inspection, the running one ({}) is "
        "unchanged and no one-shot boot is armed; remove it with: {}",
        cause.message(), clone, running, and_then(made.removal())));
}

// Runs the package manager's commands in the chroot, its output streaming to
// this process's terminal (its standard output to standard error when asked).
Result<void> run_package_manager(process::Runner& runner, const PackageManager& pm,
                                 const std::string& dir, bool to_stderr) {
    for (const auto& command : pm.commands) {
        TRY(signals::check());
        std::vector<std::string> argv{"chroot", dir};
        argv.insert(argv.end(), command.begin(), command.end());
        LOG_INFO(k_target, "running in the chroot: {}", process::join(command));
        process::Command cmd(argv);
        // A distribution's own upgrade never waits for a person: what would
        // ask reads end of file and fails instead.
        cmd.in = pm.interactive ? process::Input::Inherit : process::Input::Null;
        cmd.out = to_stderr ? process::Output::Stderr : process::Output::Inherit;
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

// The datasets of `running` with the properties that say where each is mounted.
Result<std::vector<SourceDataset>> source_datasets(process::Runner& runner,
                                                   const std::string& running) {
    auto listed = TRY(be::zfs(runner, {"list", "-H", "-t", "filesystem", "-o",
                                       "name,canmount,mountpoint", "-r", running}));
    std::vector<SourceDataset> out;
    for (auto& d : parse_source_datasets(listed)) {
        if (d.name == running || d.name.starts_with(running + "/")) {
            out.push_back(std::move(d));
        }
    }
    return out;
}

// Takes the upgrade lock, waiting while another upgrade holds it.
Result<dir::DirFd> take_lock(const Context& ctx) {
    auto parent = dir::open(ctx.lock_parent);
    if (!parent) {
        return std::unexpected(parent.error().context(fmt::format("open {}", ctx.lock_parent)));
    }
    dir::DirFd lock = TRY(dir::open_child(*parent, k_lock_name, true));
    TRY(dir::lock(lock));
    return lock;
}

} // namespace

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

Result<void> check_clone_names(const std::string& running, const std::string& clone,
                               const std::string& snapshot,
                               const std::vector<SourceDataset>& datasets, std::string_view shown) {
    const std::string_view at_short = std::string_view(snapshot).substr(running.size());
    for (const auto& d : datasets) {
        const std::string snap = d.name + std::string(at_short);
        if (snap.size() > k_dataset_name_max) {
            return fail("cannot snapshot {} — the snapshot {} would be {} characters long, over "
                        "ZFS's limit of {}",
                        running, snap, snap.size(), k_dataset_name_max);
        }
        const std::string made = clone + d.name.substr(running.size());
        if (made.size() > k_dataset_name_max) {
            return fail("invalid boot environment name {} — its dataset {} would be {} characters "
                        "long, over ZFS's limit of {}",
                        text::quote(shown), made, made.size(), k_dataset_name_max);
        }
    }
    return {};
}

namespace {

Result<void> upgrade_steps(const Request& req, process::Runner& runner, const Context& ctx,
                           bool dry_run, UpgradeOutcome& o) {
    auto running_or = be::running_be(runner, ctx.be);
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
    for (const auto& existing : TRY(be::descendants(runner, parent))) {
        if (existing == clone) {
            return fail("refusing to upgrade into {} — it exists already", clone);
        }
    }

    // Everything the clone makes and mounts is known before anything is made.
    const auto datasets = TRY(source_datasets(runner, running));
    process::PlanRecorder preview(runner);
    const auto planned = TRY(be::clone(running, clone, preview, ctx.be));
    TRY(check_clone_names(running, clone, planned.snapshot, datasets, req.new_be.value_or(clone)));
    std::vector<mount_table::Entry> running_mounts;
    if (auto table = read_file(ctx.be.mountinfo)) {
        running_mounts = mount_table::parse(*table);
    }
    const auto mounts = TRY(plan_mounts(running, clone, datasets, running_mounts));

    o.running_be = running;
    o.new_be = clone;
    if (auto bootfs = be::zpool_get(runner, running.substr(0, running.find('/')));
        bootfs && *bootfs != "-") {
        o.bootfs = *bootfs;
    }
    o.package_manager = pm.display;
    o.reboot_requested = req.reboot;
    const std::string done = dry_run ? "planned" : "done";
    auto step = [&](std::string name) { o.steps.push_back({std::move(name), done}); };

    if (dry_run) {
        // The clone's checks ran for the preview; its steps are planned as they came.
        for (const auto& argv : preview.planned()) {
            if (argv.size() == 1) {
                TRY(runner.change(argv.front(), [] { return Result<void>{}; }));
            } else {
                TRY(be::run(runner, argv.front(), {argv.begin() + 1, argv.end()}));
            }
        }
        o.snapshot = planned.snapshot;
        step("clone");
        const std::string dir = ctx.temp_parent + "/vorlune-upgrade.XXXXXX";
        for (const auto& s : mount_steps(mounts, dir)) {
            TRY(be::run(runner, "mount", s.args));
        }
        step("mount");
        TRY(runner.change(
            fmt::format("hold service starts and stops: write {}/{} (exit 101) for the run", dir,
                        k_policy_rc_d),
            [] { return Result<void>{}; }));
        for (const auto& command : pm.commands) {
            std::vector<std::string> args{dir};
            args.insert(args.end(), command.begin(), command.end());
            TRY(be::run(runner, "chroot", args));
        }
        step("package_manager");
        TRY(runner.change(
            fmt::format("unmount everything below {}, children first, and remove it", dir),
            [] { return Result<void>{}; }));
        step("unmount");
        TRY(be::write_once_next(clone, runner, ctx.be));
        step("boot_next");
        return {};
    }

    // From here on a signal ends the process only after everything mounted
    // is unmounted and the directory removed; the package manager gets the
    // signal passed on and is waited for.
    signals::DeferTermination deferred;
    TRY(signals::check());
    LOG_INFO(k_target, "cloning {} -> {}", running, clone);
    MadeTracker made(runner);
    auto cloned = be::clone(running, clone, made, ctx.be);
    if (!cloned) {
        return fail(clone_failed(cloned.error(), running, made));
    }
    o.snapshot = cloned->snapshot;
    step("clone");

    auto upgraded = [&]() -> Result<void> {
        Chroot chroot(runner, TRY(Chroot::make_dir(ctx.temp_parent)), ctx.proc, ctx.be.mountinfo);
        LOG_INFO(k_target, "mounting {} at {}", clone, chroot.dir());
        for (const auto& s : mount_steps(mounts, chroot.dir())) {
            TRY(chroot.mount(s));
        }
        TRY(chroot.make_dir_below("run/lock"));
        step("mount");
        auto hold = TRY(ServiceHold::install(chroot.dir()));
        LOG_INFO(k_target, "upgrading {} with: {}", clone, pm.display);
        TRY(run_package_manager(runner, pm, chroot.dir(), req.package_manager_to_stderr));
        TRY(hold.release());
        step("package_manager");
        LOG_INFO(k_target, "unmounting {}", chroot.dir());
        TRY(chroot.release());
        step("unmount");
        return {};
    }();
    if (!upgraded) {
        return fail(kept(upgraded.error(), running, clone, made));
    }

    // A signal that came while unmounting: stop before arming anything.
    if (auto interrupted = signals::check(); !interrupted) {
        return fail(kept(interrupted.error(), running, clone, made));
    }
    LOG_INFO(k_target, "arming a one-shot boot of {}", clone);
    if (auto armed = be::write_once_next(clone, runner, ctx.be); !armed) {
        // What the marker says now, not what the step meant to leave.
        auto once = be::read_once_next(ctx.be);
        if (once && *once == clone) {
            return fail("{} — the new boot environment {} is kept and armed for the next boot, "
                        "the running one ({}) is unchanged; to drop it: "
                        "vorlune-install be boot-next {} --confirm && {}",
                        armed.error().message(), clone, running, o.bootfs.value_or(running),
                        and_then(made.removal()));
        }
        if (!once) {
            return fail("{} — the new boot environment {} is kept, the running one ({}) is "
                        "unchanged; whether the next boot tries it is unknown ({})",
                        armed.error().message(), clone, running, once.error().message());
        }
        return fail(kept(armed.error(), running, clone, made));
    }
    step("boot_next");
    return {};
}

} // namespace

Result<UpgradeOutcome> upgrade(const Request& req, process::Runner& runner, const Context& ctx) {
    UpgradeOutcome o;
    // The real run holds the lock to its end: a second upgrade waits here,
    // before it looks at anything the first one may change. A planning
    // runner rehearses the run instead: the same checks, its steps planned.
    TRY(runner.change(
        {},
        [&]() -> Result<void> {
            const dir::DirFd lock = TRY(take_lock(ctx));
            return upgrade_steps(req, runner, ctx, false, o);
        },
        [&] { return upgrade_steps(req, runner, ctx, true, o); }));
    return o;
}

std::vector<std::string> reboot_command(const Context& ctx) {
    if (dir::is_directory(ctx.systemd_dir)) {
        return {"systemctl", "reboot"};
    }
    return {"reboot"};
}

Result<void> reboot(process::Runner& runner, const Context& ctx) {
    auto argv = reboot_command(ctx);
    const std::string program = argv.front();
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    return runner.change(
        {},
        [&] {
            LOG_INFO(k_target, "rebooting: {}", process::join(argv));
            return be::run(runner, program, args);
        },
        [&] { return be::run(runner, program, args); });
}

Json to_json(const UpgradeOutcome& o) {
    Json steps = Json::array();
    for (const auto& s : o.steps) {
        steps.push_back(Json{{"step", s.step}, {"result", s.result}});
    }
    return Json{{"running_be", o.running_be},
                {"new_be", o.new_be},
                {"snapshot", o.snapshot},
                {"bootfs", o.bootfs ? Json(*o.bootfs) : Json(nullptr)},
                {"package_manager", o.package_manager},
                {"steps", std::move(steps)},
                {"reboot_requested", o.reboot_requested},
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
    s += fmt::format("drop it:         vorlune-install be boot-next {} --confirm && "
                     "vorlune-install be destroy {} --yes && vorlune-install be destroy {} --yes\n",
                     o.bootfs.value_or(o.running_be), o.new_be, o.snapshot);
    s += o.reboot_requested ? "reboot:          now\n" : "reboot:          not requested\n";
    return s;
}

} // namespace vl::upgrade
