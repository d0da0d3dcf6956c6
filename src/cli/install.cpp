/*
 * Defines `install`, which parses options into a shared InstallArgs that run_install reads when
 * the command runs. Without --slot it calls boot::install_host for the single-slot layout. With
 * --slot it parses the target and calls boot::install_host_ab while termination signals are
 * deferred. --confirm picks between Writes::Made and Writes::Planned; the outcome is marked as a
 * dry run and presented with a hint naming --confirm. Warnings go to standard error as soon as the
 * install reports them.
 */
#include "cli/install.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "boot/host.hpp"
#include "boot/host_render.hpp"
#include "boot/slots_render.hpp"
#include "cli/present.hpp"
#include "util/signals.hpp"

namespace vl::cli {

namespace {

// Parser targets; the non-empty defaults are shown in --help through capture_default_str. The
// optionals stay empty unless their option is given.
struct InstallArgs {
    std::string kernel = "/usr/share/vorlune/vorlune-vmlinuz";
    std::string initramfs = "/usr/share/vorlune/vorlune-initramfs.img";
    std::optional<std::string> signature;
    // The default boot directory comes from boot::DefaultBootDirs so it matches the library's host
    // default.
    std::string boot_dir = boot::DefaultBootDirs{}.host;
    std::string grub_dir = "/etc/grub.d";
    std::string mode = "boot";
    std::string cmdline;
    bool regenerate_grub = false;
    bool memtest = false;
    std::optional<std::string> slot;
    bool promote = false;
    std::optional<std::string> version_tag;
    bool confirm = false;
};

// Only the exact word "inactive" selects Inactive. Any other value goes through boot::parse_slot,
// whose error is returned. Slot::A maps to A and any other parsed slot maps to B.
Result<boot::SlotTarget> parse_target(const std::string& value) {
    if (value == "inactive") {
        return boot::SlotTarget::Inactive;
    }
    boot::Slot s = TRY(boot::parse_slot(value));
    return s == boot::Slot::A ? boot::SlotTarget::A : boot::SlotTarget::B;
}

// A usage error with the refusal's text (the parser names the option).
CLI::Validator refusal_check(std::optional<std::string> (*refusal)(std::string_view)) {
    // A CLI11 validator passes on an empty string, so a refusal of nullopt becomes "" (accepted).
    // A message becomes the usage error, and the empty description adds nothing to the help text.
    return CLI::Validator(
        [refusal](std::string& value) -> std::string { return refusal(value).value_or(""); }, "");
}

// A warning on standard error the moment the install finds it, after
// whatever standard output holds so far.
void show_warning(const std::string& warning) {
    // Flushing stdout first keeps earlier output ahead of the warning when both streams share a
    // terminal or file.
    std::fflush(stdout);
    fmt::print(stderr, "vorlune-install: WARNING: {}\n", warning);
}

Result<void> run_install(const InstallArgs& a, const Globals& g) {
    // No --confirm means a dry run: the library only plans its writes, and the outcome reports
    // dry_run.
    const bool dry_run = !a.confirm;
    const boot::Writes writes = dry_run ? boot::Writes::Planned : boot::Writes::Made;
    // No --slot selects the single-slot layout; --promote and --version-tag cannot reach here
    // because they require --slot.
    if (!a.slot) {
        auto outcome = TRY(boot::install_host({.signature = a.signature,
                                               .kernel = a.kernel,
                                               .initramfs = a.initramfs,
                                               .boot_dir = a.boot_dir,
                                               .grub_dir = a.grub_dir,
                                               .mode = a.mode,
                                               .cmdline = a.cmdline,
                                               .regenerate_grub = a.regenerate_grub,
                                               .memtest = a.memtest,
                                               .writes = writes,
                                               .warn = show_warning},
                                              process::system_runner()));
        // The library result does not say whether it was a dry run, so the flag is set here before
        // presenting.
        outcome.dry_run = dry_run;
        return present(
            outcome, g,
            {.dry_run = dry_run, .hint = "Pass --confirm to write /boot + the grub.d snippet."});
    }
    // Parsed first: returning from inside a braced initializer would skip the
    // destructors of the members already built.
    const boot::SlotTarget target = TRY(parse_target(*a.slot));
    const boot::AbInstallRequest req{.slot = {.version_tag = a.version_tag,
                                              .kernel = a.kernel,
                                              .initramfs = a.initramfs,
                                              .boot_dir = a.boot_dir,
                                              .slot = target,
                                              .promote = a.promote,
                                              .writes = writes},
                                     .grub_dir = a.grub_dir,
                                     .mode = a.mode,
                                     .cmdline = a.cmdline,
                                     .regenerate_grub = a.regenerate_grub,
                                     .warn = show_warning};
    // SIGINT, SIGTERM and SIGHUP end the process only once the outcome is
    // printed: the install holds them off from the slot's first change until
    // its snippet is in place, and then says what it did before they end it.
    const signals::DeferTermination defer;
    auto outcome = TRY(boot::install_host_ab(req, process::system_runner()));
    // In the A/B case the dry-run flag belongs to the slot part of the outcome.
    outcome.slot.dry_run = dry_run;
    return present(
        outcome, g,
        {.dry_run = dry_run, .hint = "Pass --confirm to write the slot + the grub.d snippet."});
}

} // namespace

// Each option writes into one heap InstallArgs shared with the run callback, so values stored at
// parse time are still there when the command runs.
void add_install(CLI::App& root, Registry& reg) {
    auto* cmd = root.add_subcommand(
        "install", "Install vorlune onto this host: write /boot/vorlune-* + the grub.d/10_vorlune "
                   "snippet so GRUB boots vorlune (SPEC §3/§5/§6)");
    auto a = std::make_shared<InstallArgs>();
    cmd->add_option("--kernel", a->kernel, "Source vorlune kernel (vmlinuz)")
        ->type_name("FILE")
        ->capture_default_str();
    cmd->add_option("--initramfs", a->initramfs, "Source vorlune initramfs")
        ->type_name("FILE")
        ->capture_default_str();
    cmd->add_option("--signature", a->signature, "Optional detached signature for the initramfs")
        ->type_name("FILE");
    cmd->add_option("--boot-dir", a->boot_dir, "Where to place the artifacts")
        ->type_name("DIR")
        ->capture_default_str();
    cmd->add_option("--grub-dir", a->grub_dir, "Where to drop the grub.d snippet")
        ->type_name("DIR")
        ->capture_default_str();
    // Mode and cmdline values that boot::mode_refusal or boot::cmdline_refusal reject fail at
    // parse time, with the refusal text as the usage error.
    cmd->add_option("--mode", a->mode, "vorlune.mode= baked into the menuentry cmdline")
        ->type_name("MODE")
        ->capture_default_str()
        ->check(refusal_check(boot::mode_refusal));
    cmd->add_option("--cmdline", a->cmdline,
                    "Extra kernel cmdline tokens appended to the menuentry")
        ->type_name("CMDLINE")
        ->capture_default_str()
        ->check(refusal_check(boot::cmdline_refusal));
    cmd->add_flag("--regenerate-grub", a->regenerate_grub,
                  "Also run the distro's grub config regeneration (update-grub / grub-mkconfig). "
                  "Without it, the snippet is placed and you regenerate grub.cfg yourself");
    cmd->add_flag("--memtest", a->memtest,
                  "Also drop the `11_vorlune_memtest` grub.d snippet that chainloads the "
                  "ESP-staged memtest86+ EFI app (ADR 0014). Off by default so no broken entry "
                  "appears unless memtest is staged");
    // The pointer is kept so --promote and --version-tag can declare needs(slot). "A|B|inactive"
    // is only the value name in help; parse_target does the checking.
    auto* slot =
        cmd->add_option("--slot", a->slot,
                        "A/B self-upgrade (ADR 0009): stage into this ESP slot instead of the "
                        "legacy single-slot layout. `inactive` targets the non-good slot — the "
                        "only safe choice for upgrades. The first install bootstraps the good "
                        "slot; a legacy single-slot copy is adopted as slot A first")
            ->type_name("A|B|inactive");
    // needs(slot) makes --promote without --slot a usage error instead of being silently ignored.
    cmd->add_flag("--promote", a->promote,
                  "With --slot: arm the trial (vorlune_try=<slot>, one attempt) so the next boot "
                  "tries the staged slot and auto-reverts on failure")
        ->needs(slot);
    cmd->add_option("--version-tag", a->version_tag,
                    "With --slot: human-readable tag recorded as `<slot>/version` (shown by "
                    "`vorlune-install vorlune list`)")
        ->type_name("TAG")
        ->needs(slot);
    // A plain flag; when absent every install path runs as a dry run.
    cmd->add_flag("--confirm", a->confirm,
                  "Authorize writing to /boot + /etc/grub.d. Without this flag the command only "
                  "prints what it WOULD do (dry-run)");
    reg.on_run(cmd, [a](const Globals& g) { return run_install(*a, g); });
}

} // namespace vl::cli
