/*
 * Reads the Secure Boot state from the SecureBoot efivars file, but only on an EFI boot, and names
 * each state for JSON and for people.
 */
#include "system/firmware.hpp"

#include "util/sys.hpp"

namespace vl::system {

std::string_view secure_boot_json_name(SecureBoot state) {
    switch (state) {
    case SecureBoot::Enabled:
        return "enabled";
    case SecureBoot::Disabled:
        return "disabled";
    case SecureBoot::Unknown:
        return "unknown";
    case SecureBoot::NotApplicable:
        return "not_applicable";
    }
    return "unknown";
}

std::string_view secure_boot_text(SecureBoot state) {
    if (state == SecureBoot::NotApplicable) {
        return "n/a (bios)";
    }
    return secure_boot_json_name(state);
}

Json to_json(SecureBoot state) {
    return Json(secure_boot_json_name(state));
}

SecureBoot secure_boot_from_bytes(std::string_view bytes) {
    // Four bytes or fewer is the attribute word alone, with no value byte; five bytes whose fifth
    // is 1 give Enabled.
    if (bytes.size() <= 4) {
        return SecureBoot::Unknown;
    }
    switch (static_cast<unsigned char>(bytes[4])) {
    case 1:
        return SecureBoot::Enabled;
    case 0:
        return SecureBoot::Disabled;
    default:
        return SecureBoot::Unknown;
    }
}

SecureBoot secure_boot_at(const std::string& efivars_dir) {
    auto bytes = read_file(efivars_dir + "/" + std::string(k_secure_boot_var));
    // An unreadable variable maps to Unknown rather than to an error.
    if (!bytes) {
        return SecureBoot::Unknown;
    }
    return secure_boot_from_bytes(*bytes);
}

SecureBoot secure_boot_for(BootMode mode, std::string_view sys_root) {
    // Checked first, so a BIOS host never touches efivars.
    if (mode == BootMode::Bios) {
        return SecureBoot::NotApplicable;
    }
    return secure_boot_at(efi_dir(sys_root) + "/efivars");
}

} // namespace vl::system
