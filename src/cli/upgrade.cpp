#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/app.hpp"

namespace vl::cli {

namespace {

// Accepted and validated so that scripts can be written against them today.
struct UpgradeArgs {
    std::optional<std::string> new_be;
    std::optional<std::string> package_manager;
    bool no_reboot = false;
};

} // namespace

void add_upgrade(CLI::App &root, Registry &reg) {
    auto *cmd = root.add_subcommand(
        "upgrade", "Clone current BE, chroot, upgrade packages + kernel, set boot-next");
    auto a = std::make_shared<UpgradeArgs>();
    cmd->add_option_function<std::string>(
           "--new-be", [a](const std::string &v) { a->new_be = v; },
           "Override the auto-generated new-BE name")
        ->type_name("NAME");
    cmd->add_option_function<std::string>(
           "--package-manager", [a](const std::string &v) { a->package_manager = v; },
           "Use a custom package-manager command instead of the distro default")
        ->type_name("CMD");
    cmd->add_flag("--no-reboot", a->no_reboot,
                  "Don't actually reboot at the end; just leave the boot-next marker set")
        ->disable_flag_override();
    reg.on_run(cmd, [a](const Globals &) -> Result<void> {
        return fail("vorlune-install upgrade is not implemented yet (tracks SPEC §14.2)");
    });
}

} // namespace vl::cli
