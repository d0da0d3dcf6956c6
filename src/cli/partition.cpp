/*
 * Registers the `partition` command and runs it. run_partition plans the layout from the disk list
 * and the ESP options, using an injected serial lookup and an injected in-use probe. It then
 * carries the plan out through a Changing that is a dry run unless --wipe is given, and prints the
 * outcome. The short add_partition binds the live host's probe and serial_from_info; the long form
 * takes both from its caller.
 */
#include "cli/partition.hpp"

#include <memory>

#include <CLI/CLI.hpp>

#include "cli/disk_list.hpp"
#include "cli/dry_run.hpp"
#include "cli/present.hpp"
#include "cli/serial_option.hpp"
#include "disk/discovery.hpp"
#include "util/text.hpp"

namespace vl::cli {

// Fails with disk::info's error when the device cannot be inspected.
Result<std::string> serial_from_info(const std::string& device) {
    disk::Disk d = TRY(disk::info(process::system_runner(), device));
    return d.serial.value;
}

Result<void> run_partition(const PartitionArgs& args, const Globals& g,
                           const prepare::SerialOf& serial_of, const disk::UsageProbe& probe) {
    // A planning error returns before any Changing exists, so nothing is logged.
    auto plan = TRY(prepare::plan_partitions(args.disks, args.esp_serials, args.esp_array,
                                             args.esp_size, serial_of, probe));
    Changing changes(args.wipe);
    // The result is kept unchecked so that log_plan below runs even when partitioning fails; TRY
    // then passes the error on.
    auto partitioned = prepare::partition_disks(plan, changes.runner(), probe);
    changes.log_plan(prepare::k_partition_log_target);
    auto outcome = changes.settle(TRY(std::move(partitioned)));
    return present(outcome, g,
                   {.dry_run = changes.dry_run(),
                    .hint = "Pass --wipe to authorize destructive partitioning."});
}

void add_partition(CLI::App& root, Registry& reg, disk::UsageProbe probe,
                   prepare::SerialOf serial_of) {
    auto* cmd = root.add_subcommand(
        "partition", "Apply the firmware-agnostic GPT layout (SPEC §13.13) to pool disks");
    auto args = std::make_shared<PartitionArgs>();
    add_disk_list(cmd, args->disks,
                  "Pool disks to partition. Order determines the mdraid1 ESP member order");
    // disable_flag_override refuses forms such as --wipe=false, so the switch can only authorise.
    cmd->add_flag("--wipe", args->wipe,
                  "Authorize the destructive wipe + repartition. Without this flag, the command "
                  "only prints what it WOULD do (dry-run)")
        ->disable_flag_override();
    cmd->add_option("--esp-size", args->esp_size,
                    "ESP partition size (sgdisk new-partition syntax)")
        ->type_name("ESP_SIZE")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& size) -> std::string {
                // is_esp_size decides the answer, and esp_size_refusal supplies the usage error
                // text.
                return prepare::is_esp_size(size) ? std::string() : prepare::esp_size_refusal(size);
            },
            ""));
    cmd->add_option("--esp-array", args->esp_array, "mdraid array name → /dev/md/<name>")
        ->type_name("ESP_ARRAY")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string& name) -> std::string {
                if (prepare::is_plain_array_name(name)) {
                    return {};
                }
                return "invalid ESP array name " + text::quote(name) +
                       " — it must be a plain name under /dev/md";
            },
            ""));
    // Checked with the Bare spelling, so an "sn-" prefix stays part of the serial.
    cmd->add_option("--esp-serial", args->esp_serials,
                    "Serial of a disk that gets the boot-capable Full layout (bios-boot, ESP, "
                    "crypt) and joins the ESP mdraid (GL#34). Repeatable. Disks NOT listed get a "
                    "CryptOnly layout (aux pool members: special/log/cache). Omit entirely to "
                    "give EVERY disk the Full layout (the pre-topology default)")
        ->type_name("ESP_SERIALS")
        ->allow_extra_args(false)
        ->check(device_serial(SerialSpelling::Bare));
    // The probe and the serial lookup are moved into the callback, which owns them for as long as
    // it is registered.
    reg.on_run(cmd, [args, probe = std::move(probe), serial_of = std::move(serial_of)](
                        const Globals& g) { return run_partition(*args, g, serial_of, probe); });
}

void add_partition(CLI::App& root, Registry& reg) {
    // The probe reads through the process-wide system runner.
    add_partition(root, reg, disk::UsageProbe{.runner = &process::system_runner()},
                  serial_from_info);
}

} // namespace vl::cli
