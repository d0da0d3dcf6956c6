#include "upgrade/upgrade.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "be/change.hpp"
#include "be/marker.hpp"
#include "be/query.hpp"
#include "upgrade/chroot.hpp"
#include "upgrade/made.hpp"
#include "upgrade/mounts.hpp"
#include "upgrade/names.hpp"
#include "upgrade/os_release.hpp"
#include "upgrade/services.hpp"
#include "util/dir.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/signals.hpp"
#include "util/sys.hpp"

namespace vl::upgrade {

namespace {

constexpr std::string_view k_target = k_log_target;
constexpr std::string_view k_lock_name = "vorlune-upgrade.lock";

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

// What the run knows before it makes anything, found by the checks the
// real run and a dry run both make.
struct Prepared {
    std::string running;
    std::string clone;
    PackageManager pm;
    std::vector<DatasetMount> mounts;
    // Where the clone is mounted, below a directory of its own.
    std::string mount_parent;
    // The clone's changes as its checks planned them.
    std::vector<std::vector<std::string>> clone_plan;
};

Result<Prepared> prepare(const Request& req, process::Runner& runner, const Context& ctx,
                         UpgradeOutcome& o) {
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
    PackageManager pm = TRY(choose_package_manager(req.package_manager, os_release, source));

    const std::string clone = TRY(new_be_name(running, req.new_be, name_stamp(ctx.be.clock)));
    const std::string parent = running.substr(0, running.rfind('/'));
    for (const auto& existing : TRY(be::descendants(runner, parent))) {
        if (existing == clone) {
            return fail("refusing to upgrade into {} — it exists already", clone);
        }
    }

    // Everything the clone makes and mounts is known before anything is made.
    const auto datasets = TRY(source_datasets(runner, running));
    TRY(check_clone_names(running, clone, be::clone_snapshot_name(running, ctx.be.clock), datasets,
                          req.new_be.value_or(clone)));
    process::PlanRecorder preview(runner);
    const auto planned = TRY(be::clone(running, clone, preview, ctx.be));
    std::vector<mount_table::Entry> running_mounts;
    if (auto table = read_file(ctx.be.mountinfo)) {
        running_mounts = mount_table::parse(*table);
    }
    auto mounts = TRY(plan_mounts(running, clone, datasets, running_mounts));
    std::string mount_parent = TRY(resolved_dir(ctx.temp_parent));

    o.running_be = running;
    o.new_be = clone;
    o.snapshot = planned.snapshot;
    if (auto bootfs = be::zpool_get(runner, running.substr(0, running.find('/')));
        bootfs && *bootfs != "-") {
        o.bootfs = *bootfs;
    }
    o.package_manager = pm.display;
    o.reboot_requested = req.reboot;
    return Prepared{.running = running,
                    .clone = clone,
                    .pm = std::move(pm),
                    .mounts = std::move(mounts),
                    .mount_parent = std::move(mount_parent),
                    .clone_plan = preview.planned()};
}

// Plans `plan` (argument vectors, and steps as lines of one word) again
// through `runner`.
Result<void> replan(const std::vector<std::vector<std::string>>& plan, process::Runner& runner) {
    for (const auto& argv : plan) {
        if (argv.size() == 1) {
            TRY(runner.change(argv.front(), [] { return Result<void>{}; }));
        } else {
            TRY(be::run(runner, argv.front(), {argv.begin() + 1, argv.end()}));
        }
    }
    return {};
}

// A failure of the one-shot marker's write, worded by what the marker says
// now, not by what the step meant to leave.
Error arming_failed(const Error& cause, const Prepared& p, const UpgradeOutcome& o,
                    const MadeTracker& made, const be::Context& ctx) {
    auto once = be::read_once_next(ctx);
    if (once && *once == p.clone) {
        return Error::other(fmt::format(
            "{} — the new boot environment {} is kept and armed for the next boot, the running "
            "one ({}) is unchanged; to drop it: vorlune-install be boot-next {} --confirm && {}",
            cause.message(), p.clone, p.running, o.bootfs.value_or(p.running),
            and_then(made.removal())));
    }
    if (!once) {
        return Error::other(
            fmt::format("{} — the new boot environment {} is kept, the running one ({}) is "
                        "unchanged; whether the next boot tries it is unknown ({})",
                        cause.message(), p.clone, p.running, once.error().message()));
    }
    return kept(cause, p.running, p.clone, made);
}

// Clone, mount, upgrade, unmount, arm: each change through `runner`, so that
// a planning one plans the same steps the real run takes.
Result<void> carry_out(const Request& req, process::Runner& runner, const Context& ctx,
                       const Prepared& p, UpgradeOutcome& o) {
    auto step = [&](std::string_view name) {
        (void)runner.change(
            {},
            [&]() -> Result<void> {
                o.steps.push_back({std::string(name), "done"});
                return {};
            },
            [&]() -> Result<void> {
                o.steps.push_back({std::string(name), "planned"});
                return {};
            });
    };
    // What the real run says of a failure once the clone exists; a dry run
    // made nothing and passes the failure on as it came.
    auto after_clone = [&](Error cause, const std::function<Error()>& worded) {
        process::when_made(runner, [&] { cause = worded(); });
        return cause;
    };

    // From here on a signal ends the process only after everything mounted
    // is unmounted and the directory removed; the package manager gets the
    // signal passed on and is waited for.
    signals::DeferTermination deferred;
    TRY(signals::check());
    process::when_made(runner, [&] { LOG_INFO(k_target, "cloning {} -> {}", p.running, p.clone); });
    MadeTracker made(runner);
    auto cloned = runner.change(
        {},
        [&]() -> Result<void> {
            o.snapshot = TRY(be::clone(p.running, p.clone, made, ctx.be)).snapshot;
            return {};
        },
        [&] { return replan(p.clone_plan, runner); });
    if (!cloned) {
        return fail(clone_failed(cloned.error(), p.running, made));
    }
    step("clone");

    auto upgraded = [&]() -> Result<void> {
        Chroot chroot(runner, TRY(Chroot::make_dir(runner, p.mount_parent)), ctx.proc,
                      ctx.be.mountinfo);
        process::when_made(runner,
                           [&] { LOG_INFO(k_target, "mounting {} at {}", p.clone, chroot.dir()); });
        for (const auto& s : mount_steps(p.mounts, chroot.dir())) {
            TRY(chroot.mount(s));
        }
        TRY(chroot.make_dir_below("run/lock"));
        step("mount");
        std::optional<ServiceHold> hold;
        TRY(runner.change(
            fmt::format("hold service starts and stops: write {}/{} (exit 101) for the run",
                        chroot.dir(), k_policy_rc_d),
            [&]() -> Result<void> {
                hold.emplace(TRY(ServiceHold::install(chroot.dir())));
                return {};
            }));
        process::when_made(
            runner, [&] { LOG_INFO(k_target, "upgrading {} with: {}", p.clone, p.pm.display); });
        TRY(chroot.run_package_manager(p.pm, req.package_manager_to_stderr));
        if (hold) {
            TRY(hold->release());
        }
        step("package_manager");
        process::when_made(runner, [&] { LOG_INFO(k_target, "unmounting {}", chroot.dir()); });
        TRY(chroot.release());
        step("unmount");
        return {};
    }();
    if (!upgraded) {
        return fail(after_clone(upgraded.error(),
                                [&] { return kept(upgraded.error(), p.running, p.clone, made); }));
    }
    // A signal that came while unmounting: stop before arming anything.
    if (auto interrupted = signals::check(); !interrupted) {
        return fail(after_clone(interrupted.error(), [&] {
            return kept(interrupted.error(), p.running, p.clone, made);
        }));
    }
    process::when_made(runner,
                       [&] { LOG_INFO(k_target, "arming a one-shot boot of {}", p.clone); });
    if (auto armed = be::write_once_next(p.clone, runner, ctx.be); !armed) {
        return fail(after_clone(armed.error(),
                                [&] { return arming_failed(armed.error(), p, o, made, ctx.be); }));
    }
    step("boot_next");
    return {};
}

} // namespace

Result<UpgradeOutcome> upgrade(const Request& req, process::Runner& runner, const Context& ctx) {
    // The real run holds the lock to its end: a second upgrade waits here,
    // before it looks at anything the first one may change. A dry run takes
    // no lock.
    std::optional<dir::DirFd> lock;
    TRY(runner.change({}, [&]() -> Result<void> {
        lock.emplace(TRY(take_lock(ctx)));
        return {};
    }));
    UpgradeOutcome o;
    const Prepared p = TRY(prepare(req, runner, ctx, o));
    TRY(carry_out(req, runner, ctx, p, o));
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

} // namespace vl::upgrade
