// The Secure Boot state, read from the firmware's efivars.
#pragma once

#include <string>
#include <string_view>

#include "system/boot.hpp"
#include "util/output.hpp"

namespace vl::system {

// The efivars file holding the SecureBoot global variable.
inline constexpr std::string_view k_secure_boot_var =
    "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

enum class SecureBoot { Enabled, Disabled, Unknown, NotApplicable };

// "enabled", "disabled", "unknown", "not_applicable".
std::string_view secure_boot_json_name(SecureBoot state);
// As the JSON name, except "n/a (bios)" for NotApplicable.
std::string_view secure_boot_text(SecureBoot state);
Json to_json(SecureBoot state);

// The state an efivarfs SecureBoot file holds: a 4-byte attribute word, then
// the value, whose first byte decides (1 Enabled, 0 Disabled, anything else
// Unknown); Unknown when there is no value byte.
SecureBoot secure_boot_from_bytes(std::string_view bytes);

// The state recorded in `efivars_dir`: Unknown when the variable cannot be
// read or is no longer than its 4-byte attribute word; otherwise the first
// data byte decides (1 Enabled, 0 Disabled, anything else Unknown).
SecureBoot secure_boot_at(const std::string& efivars_dir);

// NotApplicable for a BIOS boot (nothing is read); otherwise the state in
// "{sys_root}/firmware/efi/efivars".
SecureBoot secure_boot_for(BootMode mode, std::string_view sys_root);

// The Secure Boot state of this host.
inline SecureBoot secure_boot() {
    return secure_boot_for(boot_mode(), k_sys_root);
}

} // namespace vl::system
