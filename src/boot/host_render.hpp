// Text and JSON forms of the host install outcomes.
#pragma once

#include <string>

#include "boot/host.hpp"
#include "util/output.hpp"

namespace vl::boot {

Json to_json(const HostInstallOutcome& o);
std::string render_text(const HostInstallOutcome& o);

// One JSON object: the slot outcome's members, then snippet, cmdline, grub_cfg, warnings.
Json to_json(const AbInstallOutcome& o);
std::string render_text(const AbInstallOutcome& o);

} // namespace vl::boot
