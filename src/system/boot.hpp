// How the host booted: through UEFI firmware or a legacy BIOS.
#pragma once

#include <string>
#include <string_view>

#include "util/output.hpp"

namespace vl::system {

// Root of the kernel's sysfs; readers take it as a parameter so tests can
// point them at a fixture tree.
inline constexpr std::string_view k_sys_root = "/sys";

enum class BootMode { Efi, Bios };

// "efi" or "bios", in text and JSON alike.
std::string_view boot_mode_name(BootMode mode);
Json to_json(BootMode mode);

// The firmware directory under `sys_root`: "{sys_root}/firmware/efi".
std::string efi_dir(std::string_view sys_root);

// Efi when "{sys_root}/firmware/efi" is an existing directory, otherwise Bios.
BootMode boot_mode_at(std::string_view sys_root);

// The boot mode of this host.
inline BootMode boot_mode() {
    return boot_mode_at(k_sys_root);
}

} // namespace vl::system
