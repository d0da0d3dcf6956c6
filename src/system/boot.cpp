/*
 * Decides the boot mode by whether sysfs exposes the EFI firmware directory, and names each mode
 * for text and JSON.
 */
#include "system/boot.hpp"

#include "util/dir.hpp"

namespace vl::system {

std::string_view boot_mode_name(BootMode mode) {
    switch (mode) {
    case BootMode::Efi:
        return "efi";
    case BootMode::Bios:
        return "bios";
    }
    // Reached only for a value outside the enum.
    return "bios";
}

Json to_json(BootMode mode) {
    return Json(boot_mode_name(mode));
}

std::string efi_dir(std::string_view sys_root) {
    std::string dir(sys_root);
    // "/sys" and "/sys/" both give "/sys/firmware/efi"; an empty root gives "/firmware/efi".
    if (dir.empty() || dir.back() != '/') {
        dir += '/';
    }
    return dir + "firmware/efi";
}

BootMode boot_mode_at(std::string_view sys_root) {
    if (dir::is_directory(efi_dir(sys_root))) {
        return BootMode::Efi;
    }
    return BootMode::Bios;
}

} // namespace vl::system
