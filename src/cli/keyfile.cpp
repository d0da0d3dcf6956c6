/*
 * Registers the `keyfile` command group on a CLI11 app. Each subcommand gets its own argument
 * struct in a shared_ptr. The option bindings write into that struct, and the callback given to
 * reg.on_run captures the pointer, which keeps the struct alive after add_keyfile returns. The
 * enroll, rekey and rotate subcommands build a Changing from --confirm, pass its runner to the
 * keyfile library, settle the outcome, log the plan and print it with a dry-run hint. Enroll and
 * rotate read their passphrases first, then do the work inside reported_before_signal.
 */
#include "cli/keyfile.hpp"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/dry_run.hpp"
#include "cli/present.hpp"
#include "keyfile/container.hpp"
#include "keyfile/enroll.hpp"
#include "keyfile/passphrase.hpp"
#include "keyfile/rotate.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::cli {

namespace {

// Serves both as the initial value of EnrollArgs::keyfile and as the default shown for --keyfile,
// so the two stay in step only while both read this constant.
constexpr const char* k_default_container = "/etc/vorlune/keyfile.luks";

// Parsed `keyfile enroll` line; `slot` stays empty unless --slot is given, and it is passed to the
// library empty in that case.
struct EnrollArgs {
    std::string disk;
    std::string keyfile = k_default_container;
    std::optional<std::uint8_t> slot;
    bool init = false;
    bool confirm = false;
};

// Shared by add-recovery and passwd. Each of them overwrites the slot default at construction with
// its own constant.
struct SlotArgs {
    std::string path;
    std::uint8_t slot = 0;
};

// The defaults 0 and 2 are the values the help text shows through default_str.
struct RekeyArgs {
    std::string path;
    std::uint8_t retire_slot = 0;
    std::uint8_t new_slot = 2;
    bool confirm = false;
};

// `disks` may be empty, since --disk is not required.
struct RotateArgs {
    std::string path;
    std::vector<std::string> disks;
    bool confirm = false;
};

// A slot option: an unsigned 8-bit decimal, anything else a usage error.
// CLI11 would read a one-character value into an 8-bit field as a character.
template <class Store>
CLI::Option* add_slot(CLI::App* app, const std::string& name, Store& into,
                      const std::string& value_name, const std::string& help) {
    // CLI11 runs the check below before this callback, so a value that parse_unsigned refuses
    // never reaches the dereference. For example, --slot 3 stores 3, not the character code 51.
    auto* opt = app->add_option_function<std::string>(
        name,
        [&into](const std::string& s) {
            into = static_cast<std::uint8_t>(*text::parse_unsigned(s, UINT8_MAX));
        },
        help);
    opt->type_name(value_name);
    opt->check(CLI::Validator(
        [](std::string& s) -> std::string {
            auto n = text::parse_unsigned(s, UINT8_MAX);
            // An empty string tells CLI11 the value passes; any other text becomes the usage
            // error.
            return n ? std::string() : n.error();
        },
        ""));
    return opt;
}

CLI::Option* add_path(CLI::App* app, const std::string& name, std::string& into,
                      const std::string& value_name, const std::string& help = "") {
    // A name without leading dashes makes CLI11 treat this as a required positional argument.
    return app->add_option(name, into, help)->type_name(value_name)->required();
}

// The outcome as pretty JSON or as its text line.
template <class Outcome> Result<void> emit(const Outcome& o, const Globals& g) {
    // Used by the subcommands that have no dry run, so no hint is ever passed.
    return present(o, g, {.one_line = true});
}

// The same, then after a dry run the hint, which follows the JSON document too.
template <class Outcome>
Result<void> emit(const Outcome& o, const Globals& g, bool dry_run, std::string_view hint) {
    return present(o, g,
                   {.dry_run = dry_run, .hint = hint, .hint_after_json = true, .one_line = true});
}

// Runs `work` so that SIGINT, SIGTERM or SIGHUP end the process only once
// its outcome is printed or its error is shown on standard error: an
// interrupted run still says what it did and left.
template <class Work> Result<void> reported_before_signal(Work&& work) {
    signals::DeferTermination deferred;
    // DeferTermination stays in scope for the work and for the error report below, so a signal
    // cannot cut either of them short.
    Result<void> done = work();
    // The error is written here only when a signal is pending. Otherwise it is returned for the
    // caller to report.
    if (!done && signals::pending() != 0) {
        // Flushing first keeps whatever the work already wrote to standard output ahead of the
        // error on standard error.
        std::fflush(stdout);
        fmt::print(stderr, "vorlune-install: {}\n", done.error().message());
    }
    return done;
}

Result<void> run_enroll(const EnrollArgs& a, const Globals& g) {
    // The keyfile passphrase is always read. The existing disk passphrase is read only without
    // --init, since --init formats the disk.
    keyfile::SecretString keyfile_pass = TRY(keyfile::read_secret("keyfile"));
    std::optional<keyfile::SecretString> existing;
    if (!a.init) {
        existing = TRY(keyfile::read_secret("existing disk"));
    }
    // The view points into `existing`, which lives until run_enroll returns, so it stays valid
    // through the whole lambda.
    std::optional<std::string_view> existing_view;
    if (existing) {
        existing_view = existing->view();
    }
    return reported_before_signal([&]() -> Result<void> {
        // Built inside the deferred region, so planning, logging and printing all finish before a
        // pending signal can act. Without --confirm it is a dry run.
        Changing changes(a.confirm);
        // TRY returns the library's error from the lambda, which lets reported_before_signal
        // report it.
        auto outcome =
            changes.settle(TRY(keyfile::keyfile_enroll({.keyfile = a.keyfile,
                                                        .disk = a.disk,
                                                        .keyfile_passphrase = keyfile_pass.view(),
                                                        .existing = existing_view,
                                                        .slot = a.slot,
                                                        .init = a.init},
                                                       changes.runner())));
        // The plan is logged after the outcome is settled and before it is printed.
        changes.log_plan(keyfile::k_enroll_log_target);
        return emit(outcome, g, changes.dry_run(), "Pass --confirm to actually enroll.");
    });
}

// Reads no secret itself and does not defer signals, unlike enroll and rotate.
Result<void> run_rekey(const RekeyArgs& a, const Globals& g) {
    Changing changes(a.confirm);
    auto outcome = changes.settle(TRY(keyfile::rekey(
        {.path = a.path, .retire = a.retire_slot, .new_slot = a.new_slot}, changes.runner())));
    // With the defaults this reads "add slot 2, retire slot 0"; fmt prints a uint8_t as a number,
    // not a character.
    const std::string hint =
        fmt::format("Pass --confirm to actually rekey (add slot {}, retire slot {}).", a.new_slot,
                    a.retire_slot);
    return emit(outcome, g, changes.dry_run(), hint);
}

Result<void> run_rotate(const RotateArgs& a, const Globals& g) {
    // One container passphrase is read before any signal is deferred and used for every disk in
    // the list.
    keyfile::SecretString pass = TRY(keyfile::read_secret("keyfile"));
    return reported_before_signal([&]() -> Result<void> {
        Changing changes(a.confirm);
        auto outcome = changes.settle(TRY(keyfile::keyfile_rotate(
            {.path = a.path, .passphrase = pass.view(), .disks = a.disks}, changes.runner())));
        // Rotation logs under the enroll log target.
        changes.log_plan(keyfile::k_enroll_log_target);
        return emit(outcome, g, changes.dry_run(),
                    "Pass --confirm to actually rotate the keyfile + re-enroll the disks.");
    });
}

} // namespace

void add_keyfile(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand(
        "keyfile", "Keyfile container ops: create / enroll / add-recovery / rotate");

    auto* create = group->add_subcommand(
        "create", "Create a new LUKS1 loopback keyfile container with a 32-byte payload");
    // A shared string is enough here, since create has only the path.
    auto ca = std::make_shared<std::string>();
    add_path(create, "path", *ca, "FILE");
    reg.on_run(create, [ca](const Globals& g) -> Result<void> {
        return emit(TRY(keyfile::create_default(*ca)), g);
    });

    auto* enroll = group->add_subcommand(
        "enroll", "Enroll the keyfile's 32-byte payload as a key slot on a LUKS data disk");
    auto ea = std::make_shared<EnrollArgs>();
    add_path(enroll, "disk", ea->disk, "DISK", "The LUKS data disk (e.g. /dev/nvme0n1p3)");
    // default_str only sets the text shown in help; the value actually used comes from the
    // EnrollArgs initializer.
    enroll->add_option("--keyfile", ea->keyfile, "The keyfile container path")
        ->type_name("FILE")
        ->default_str(k_default_container);
    // Assigning into the optional engages it, so a missing --slot leaves the slot unset.
    add_slot(enroll, "--slot", ea->slot, "SLOT",
             "Requested slot on the data disk. cryptsetup picks if omitted");
    enroll->add_flag("--init", ea->init,
                     "luksFormat the disk first (slot 0 becomes the keyfile bytes). Without this "
                     "flag the disk must already be LUKS");
    enroll->add_flag("--confirm", ea->confirm,
                     "Authorize the destructive operation. Default is dry-run");
    reg.on_run(enroll, [ea](const Globals& g) { return run_enroll(*ea, g); });

    auto* recovery = group->add_subcommand(
        "add-recovery", "Add a recovery passphrase to a free slot (default slot 1)");
    // The slot starts at k_recovery_slot, and default_str("1") below only affects the help text.
    auto ra = std::make_shared<SlotArgs>(SlotArgs{.path = {}, .slot = keyfile::k_recovery_slot});
    add_path(recovery, "path", ra->path, "FILE");
    add_slot(recovery, "--slot", ra->slot, "SLOT", "")->default_str("1");
    reg.on_run(recovery, [ra](const Globals& g) -> Result<void> {
        return emit(TRY(keyfile::add_recovery(ra->path, ra->slot)), g);
    });

    auto* automation = group->add_subcommand(
        "enroll-automation",
        "Enroll the automation passphrase into the canonical automation slot (slot 2, ADR 0013) "
        "for unattended/Ansible unlock — independently revocable from the daily/recovery "
        "secrets. Rotate later with `passwd --slot 2`. Authorized by an existing passphrase");
    auto aa = std::make_shared<std::string>();
    add_path(automation, "path", *aa, "FILE");
    reg.on_run(automation, [aa](const Globals& g) -> Result<void> {
        return emit(TRY(keyfile::enroll_automation(*aa)), g);
    });

    auto* passwd = group->add_subcommand(
        "passwd",
        "Change a slot's passphrase IN PLACE (luksChangeKey). The 32-byte payload is unchanged, "
        "so data-disk enrollment is untouched. Not crash-atomic on the slot; prefer `rekey` for "
        "remote/unattended hosts");
    // The slot starts at k_daily_slot; the "0" shown in help is separate text.
    auto pa = std::make_shared<SlotArgs>(SlotArgs{.path = {}, .slot = keyfile::k_daily_slot});
    add_path(passwd, "path", pa->path, "FILE");
    add_slot(passwd, "--slot", pa->slot, "SLOT",
             "Slot to re-passphrase (0 daily, 1 recovery, 2-7 automation)")
        ->default_str("0");
    reg.on_run(passwd, [pa](const Globals& g) -> Result<void> {
        return emit(TRY(keyfile::passwd(pa->path, pa->slot)), g);
    });

    auto* rekey = group->add_subcommand(
        "rekey",
        "Remote-safe slot overwrite for the Ansible bootstrap->true-secret flow: add the new "
        "secret to a free slot, prove it opens, THEN wipe the old slot — never leaving the "
        "container without a working key. Dry-run unless --confirm. Payload (and disk "
        "enrollment) unchanged");
    auto ka = std::make_shared<RekeyArgs>();
    add_path(rekey, "path", ka->path, "FILE");
    add_slot(rekey, "--retire-slot", ka->retire_slot, "RETIRE_SLOT",
             "The slot to retire (e.g. the bootstrap slot 0)")
        ->default_str("0");
    add_slot(rekey, "--new-slot", ka->new_slot, "NEW_SLOT", "The free slot the new secret lands in")
        ->default_str("2");
    rekey->add_flag("--confirm", ka->confirm,
                    "Authorize the destructive rekey. Default is dry-run");
    reg.on_run(rekey, [ka](const Globals& g) { return run_rekey(*ka, g); });

    auto* rotate = group->add_subcommand(
        "rotate",
        "Generate a new 32-byte key and re-enroll the named LUKS data disks (add the new key, "
        "then drop the old one), then rewrite the container payload. Dry-run unless --confirm");
    auto ta = std::make_shared<RotateArgs>();
    add_path(rotate, "path", ta->path, "FILE");
    // allow_extra_args(false) makes each --disk take one value, so several disks need the option
    // repeated.
    rotate
        ->add_option("--disk", ta->disks,
                     "LUKS data disks currently keyed by this container's payload")
        ->type_name("DISK")
        ->allow_extra_args(false);
    rotate->add_flag("--confirm", ta->confirm,
                     "Authorize the destructive re-key. Default is dry-run");
    reg.on_run(rotate, [ta](const Globals& g) { return run_rotate(*ta, g); });
}

} // namespace vl::cli
