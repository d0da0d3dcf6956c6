/*
 * Defines the `wipe` subcommand: command-line parsing fills a shared WipeArgs, and the registered
 * run callback hands it to run_wipe. run_wipe routes the wipe through a Changing built from the
 * authorization flag, logs the plan, settles the outcome and presents it with a dry-run hint.
 */
#include "cli/wipe.hpp"

#include <memory>

#include <CLI/CLI.hpp>

#include "cli/disk_list.hpp"
#include "cli/dry_run.hpp"
#include "cli/present.hpp"
#include "prepare/wipe.hpp"

namespace vl::cli {

Result<void> run_wipe(const WipeArgs& args, const Globals& g, const disk::UsageProbe& probe) {
    Changing changes(args.yes_really_wipe);
    auto wiped = prepare::wipe_disks(args.disks, changes.runner(), probe);
    changes.log_plan(prepare::k_wipe_log_target);
    // log_plan runs before TRY unwraps `wiped`, so the plan is logged even when the wipe returned
    // an error.
    auto outcome = changes.settle(TRY(std::move(wiped)));
    return present(outcome, g,
                   {.dry_run = changes.dry_run(),
                    .hint = "Pass --yes-really-wipe to authorize destructive wipe."});
}

void add_wipe(CLI::App& root, Registry& reg, disk::UsageProbe probe) {
    auto* cmd = root.add_subcommand("wipe", "Wipe partition tables and filesystem signatures");
    // The parser writes into these fields and the run callback reads them later, so both share
    // this one heap object beyond add_wipe's return.
    auto args = std::make_shared<WipeArgs>();
    add_disk_list(cmd, args->disks, "Disks to wipe");
    // disable_flag_override lets the flag be given only bare, never with a value such as =false.
    cmd->add_flag("--yes-really-wipe", args->yes_really_wipe,
                  "Authorize the wipe. Without this flag, the command only prints what it WOULD "
                  "do (dry-run)")
        ->disable_flag_override();
    reg.on_run(cmd, [args, probe = std::move(probe)](const Globals& g) {
        return run_wipe(*args, g, probe);
    });
}

void add_wipe(CLI::App& root, Registry& reg) {
    add_wipe(root, reg, disk::UsageProbe{.runner = &process::system_runner()});
}

} // namespace vl::cli
