/*
 * Registers the `vorlune` group: list, promote and rollback over the slot tree in a boot
 * directory. Each subcommand has its own SlotArgs in a shared_ptr. --confirm becomes
 * boot::Writes::Made and its absence Planned, and print_change marks the outcome as a dry run and
 * prints the hint right under the text.
 */
#include "cli/vorlune.hpp"

#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "boot/slots.hpp"
#include "boot/slots_render.hpp"
#include "cli/present.hpp"

namespace vl::cli {

namespace {

constexpr const char* k_boot_dir_help = "ESP / boot dir holding the vorlune/ slot tree";
constexpr const char* k_confirm_help = "Write the grubenv change. Without it: dry-run";

// Only promote reads `slot`; list ignores `confirm` too.
struct SlotArgs {
    // Defaults to the ESP path from boot::DefaultBootDirs; --boot-dir replaces it.
    std::string boot_dir = boot::DefaultBootDirs{}.esp;
    std::string slot;
    bool confirm = false;
};

void add_boot_dir(CLI::App* cmd, SlotArgs& a) {
    cmd->add_option("--boot-dir", a.boot_dir, k_boot_dir_help)
        ->type_name("DIR")
        ->capture_default_str();
}

// The writes a --confirm allows.
boot::Writes writes(bool confirm) {
    // Without --confirm the library only plans its grubenv write.
    return confirm ? boot::Writes::Made : boot::Writes::Planned;
}

// A state change, with its hint right under the text.
Result<void> print_change(boot::StateChangeOutcome o, bool confirm, const Globals& g) {
    // The dry-run flag is set here from --confirm, overwriting whatever the outcome carried.
    o.dry_run = !confirm;
    return present(o, g,
                   {.dry_run = o.dry_run,
                    .hint = "Pass --confirm to write vorlune.env.",
                    .hint_adjoins = true});
}

} // namespace

void add_vorlune(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand(
        "vorlune", "vorlune self-upgrade A/B slots (ADR 0009): list / promote / rollback. Staging "
                   "is `install --slot {A|B|inactive} [--promote]`");

    auto* list =
        group->add_subcommand("list", "Show both slots: presence, sizes, version tags, good/trial "
                                      "roles and the trial counter (read-only)");
    auto la = std::make_shared<SlotArgs>();
    add_boot_dir(list, *la);
    reg.on_run(list, [la](const Globals& g) -> Result<void> {
        // Read-only: there is no --confirm, and present gets no hint.
        auto outcome = TRY(boot::list(la->boot_dir));
        return present(outcome, g);
    });

    auto* promote = group->add_subcommand(
        "promote", "Arm a trial of a staged slot: the next boot tries it ONCE, then GRUB "
                   "auto-reverts to the known-good slot (decrement-before-boot)");
    auto pa = std::make_shared<SlotArgs>();
    promote->add_option("SLOT", pa->slot, "Slot to put on trial (A | B)")
        ->type_name("SLOT")
        ->required();
    add_boot_dir(promote, *pa);
    promote->add_flag("--confirm", pa->confirm, k_confirm_help);
    reg.on_run(promote, [pa](const Globals& g) -> Result<void> {
        // An unparsable slot fails here, before promote plans or writes anything.
        boot::Slot slot = TRY(boot::parse_slot(pa->slot));
        auto outcome = TRY(
            boot::promote({.boot_dir = pa->boot_dir, .slot = slot, .writes = writes(pa->confirm)}));
        return print_change(outcome, pa->confirm, g);
    });

    auto* rollback = group->add_subcommand(
        "rollback",
        "The panic button: clear any armed/spent trial so GRUB pins back to the known-good slot");
    auto ra = std::make_shared<SlotArgs>();
    add_boot_dir(rollback, *ra);
    rollback->add_flag("--confirm", ra->confirm, k_confirm_help);
    reg.on_run(rollback, [ra](const Globals& g) -> Result<void> {
        // Rollback takes no slot; it acts on whatever trial is armed or spent.
        auto outcome =
            TRY(boot::rollback({.boot_dir = ra->boot_dir, .writes = writes(ra->confirm)}));
        return print_change(outcome, ra->confirm, g);
    });
}

} // namespace vl::cli
