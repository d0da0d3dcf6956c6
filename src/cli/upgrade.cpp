// `upgrade`: clone the running boot environment, upgrade inside the clone,
// boot it once. A dry run unless --confirm is given.
#include "cli/upgrade.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/dry_run.hpp"
#include "cli/present.hpp"
#include "util/defer.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"

namespace vl::cli {

namespace {

struct UpgradeArgs {
    std::optional<std::string> new_be;
    std::optional<std::string> package_manager;
    bool no_reboot = false;
    bool confirm = false;
};

Result<void> run_upgrade(const UpgradeArgs& a, const Globals& g, const upgrade::Context& ctx) {
    upgrade::Request req{.new_be = a.new_be,
                         .package_manager = a.package_manager,
                         .reboot = !a.no_reboot,
                         .package_manager_to_stderr = g.json};
    // With --json, standard output carries the document alone: the log and
    // the package manager's output go to standard error.
    std::FILE* log_stream = g.json ? log::set_stream(stderr) : nullptr;
    Defer restore_log([&] {
        if (log_stream != nullptr) {
            log::set_stream(log_stream);
        }
    });
    Changing changes(a.confirm);
    // A signal ends the process only once the error below has been shown, so
    // that the operator learns which clone stays.
    signals::DeferTermination deferred;
    auto o = upgrade::upgrade(req, changes.runner(), ctx);
    if (!o) {
        changes.log_plan(upgrade::k_log_target);
        if (signals::pending() != 0) {
            std::fflush(stdout);
            fmt::print(stderr, "vorlune-install: {}\n", o.error().message());
        }
        return std::unexpected(o.error());
    }
    if (!a.confirm) {
        if (req.reboot) {
            TRY(upgrade::reboot(changes.runner(), ctx)); // planned after everything else
        }
        changes.log_plan(upgrade::k_log_target);
    }
    o->dry_run = changes.dry_run();
    TRY(present(*o, g,
                {.dry_run = changes.dry_run(),
                 .hint = "Pass --confirm to actually clone, upgrade and arm the one-shot boot."}));
    if (!a.confirm) {
        return {};
    }
    if (req.reboot) {
        std::fflush(stdout);
        TRY(upgrade::reboot(changes.runner(), ctx));
    }
    return {};
}

} // namespace

void add_upgrade(CLI::App& root, Registry& reg, upgrade::Context ctx) {
    auto* cmd = root.add_subcommand(
        "upgrade", "Clone current BE, chroot, upgrade packages + kernel, set boot-next");
    auto a = std::make_shared<UpgradeArgs>();
    cmd->add_option_function<std::string>(
           "--new-be", [a](const std::string& v) { a->new_be = v; },
           "Override the auto-generated new-BE name")
        ->type_name("NAME");
    cmd->add_option_function<std::string>(
           "--package-manager", [a](const std::string& v) { a->package_manager = v; },
           "Use a custom package-manager command instead of the distro default")
        ->type_name("CMD");
    cmd->add_flag("--no-reboot", a->no_reboot,
                  "Don't actually reboot at the end; just leave the boot-next marker set")
        ->disable_flag_override();
    cmd->add_flag("--confirm", a->confirm,
                  "Authorize the clone, the upgrade inside it, the boot-next marker and the "
                  "reboot. Default is dry-run")
        ->disable_flag_override();
    reg.on_run(cmd, [a, ctx](const Globals& g) -> Result<void> { return run_upgrade(*a, g, ctx); });
}

void add_upgrade(CLI::App& root, Registry& reg) {
    add_upgrade(root, reg, upgrade::Context{});
}

} // namespace vl::cli
