/*
 * Builds the read-only `system` group from a table, one subcommand per entry. Each callback calls
 * system_output for the live host and prints the result. answer computes both the JSON value and
 * the text for a subcommand, and system_output returns one of the two.
 */
#include "cli/system.hpp"

#include <CLI/CLI.hpp>

#include "cli/app.hpp"
#include "util/output.hpp"

namespace vl::cli {

namespace {

struct Subcommand {
    SystemCmd cmd;
    const char* name;
    const char* about;
};

// The subcommands are added in this table's order.
constexpr Subcommand k_subcommands[] = {
    {SystemCmd::Info, "info",
     "All-in-one snapshot: boot mode, Secure Boot, arch, partitioning capabilities"},
    {SystemCmd::BootMode, "boot-mode", "Just the boot mode (`efi` or `bios`)"},
    {SystemCmd::SecureBoot, "secure-boot", "Just the Secure Boot state"},
    {SystemCmd::PartitionTools, "partition-tools",
     "Partitioning capabilities (can_gpt / can_mbr / tools found)"},
};

// The JSON document and the text of one subcommand's answer.
struct Answer {
    Json json;
    std::string text;
};

// Both forms are built even though only one is printed.
Answer answer(SystemCmd cmd, const system::Host& host) {
    switch (cmd) {
    case SystemCmd::Info: {
        auto info = system::collect(host);
        return {system::to_json(info), system::render_text(info)};
    }
    case SystemCmd::BootMode: {
        auto mode = system::boot_mode_at(host.sys_root);
        return {system::to_json(mode), std::string(system::boot_mode_name(mode)) + "\n"};
    }
    case SystemCmd::SecureBoot: {
        // The Secure Boot state is derived from the boot mode read at the same root.
        auto state = system::secure_boot_for(system::boot_mode_at(host.sys_root), host.sys_root);
        return {system::to_json(state), std::string(system::secure_boot_text(state)) + "\n"};
    }
    case SystemCmd::PartitionTools: {
        auto caps = system::partition_capabilities(host.which, host.runner);
        return {system::to_json(caps), system::render_text(caps)};
    }
    }
    // Reached only for a value outside the enumerators; it gives an empty answer.
    return {};
}

} // namespace

Result<std::string> system_output(SystemCmd cmd, bool json, const system::Host& host) {
    Answer a = answer(cmd, host);
    if (!json) {
        return std::move(a.text);
    }
    // A value that cannot be serialised returns the serialiser's error and prints nothing.
    std::string doc = TRY(output::to_pretty_json(a.json));
    return doc + "\n";
}

void add_system(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand(
        "system", "Re-inspect host: boot mode, partition tools, BE list (read-only). Available "
                  "here too as a sanity check during installs");
    for (const auto& sub : k_subcommands) {
        // Copied so that the callback captures the command by value.
        SystemCmd cmd = sub.cmd;
        reg.on_run(group->add_subcommand(sub.name, sub.about),
                   [cmd](const Globals& g) -> Result<void> {
                       // A fresh PathWhich is made for each run.
                       system::PathWhich which;
                       std::string out = TRY(system_output(
                           cmd, g.json,
                           system::Host{system::k_sys_root, which, process::system_runner()}));
                       output::print(out);
                       return {};
                   });
    }
}

} // namespace vl::cli
