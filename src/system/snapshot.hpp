// The whole-host snapshot: boot mode, Secure Boot, architecture and the
// partitioning capabilities.
#pragma once

#include <string>
#include <string_view>

#include "system/boot.hpp"
#include "system/firmware.hpp"
#include "system/partition.hpp"
#include "system/which.hpp"
#include "util/output.hpp"

namespace vl::system {

// The processor architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view build_arch();

struct SystemInfo {
    BootMode boot_mode = BootMode::Bios;
    SecureBoot secure_boot = SecureBoot::NotApplicable;
    std::string arch;
    PartitionCapabilities partitioning;
};

// Where a snapshot looks: the sysfs root, the program lookup and the runner
// of the tools' version queries. Tests point them at fixtures.
struct Host {
    std::string_view sys_root = k_sys_root;
    const Which& which;
    process::Runner& runner;
};

// The snapshot of `host`; no step of it fails.
SystemInfo collect(const Host& host);

Json to_json(const SystemInfo& info);

// The labelled lines, ending with "tools:" and one line per tool.
std::string render_text(const SystemInfo& info);

} // namespace vl::system
