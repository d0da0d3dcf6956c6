#include "system/boot.hpp"

#include <sys/stat.h>

namespace vl::system {

std::string_view boot_mode_name(BootMode mode) {
    switch (mode) {
    case BootMode::Efi:
        return "efi";
    case BootMode::Bios:
        return "bios";
    }
    return "bios";
}

Json to_json(BootMode mode) {
    return Json(boot_mode_name(mode));
}

std::string efi_dir(std::string_view sys_root) {
    std::string dir(sys_root);
    if (dir.empty() || dir.back() != '/') {
        dir += '/';
    }
    return dir + "firmware/efi";
}

BootMode boot_mode_at(std::string_view sys_root) {
    struct stat st {};
    if (::stat(efi_dir(sys_root).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return BootMode::Efi;
    }
    return BootMode::Bios;
}

} // namespace vl::system
