// The grub.d scripts that make GRUB offer the boot stage. grub-mkconfig runs
// them and appends their standard output to grub.cfg.
#pragma once

#include <string>
#include <string_view>

#include "boot/esp.hpp"

namespace vl::boot {

// The banner as snippet lines: a tab, "echo '", one banner line, "'"; joined
// by line feeds, no line feed after the last.
std::string grub_banner_block();

// The single-slot script: boots {boot_dir}/vorlune-vmlinuz with `cmdline`.
// `boot_dir` is absolute and checked (snippet_boot_dir).
std::string render_grub_snippet(std::string_view boot_dir, std::string_view cmdline);

// The A/B script: picks the slot from vorlune.env at boot and counts a trial
// down, reading, writing and booting only the file system `esp` names on the
// partitions it names. `esp` holds checked UUIDs only (identify_esp).
std::string render_grub_snippet_ab(std::string_view cmdline, const EspIdentity& esp);

// The script that chainloads the ESP-staged memory tester.
std::string render_memtest_snippet();

} // namespace vl::boot
