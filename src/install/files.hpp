// Atomic replacement of installed boot files and generated GRUB scripts,
// through a sibling temporary with the extension "vltmp".
#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "error.hpp"

namespace vl::host {

// The sibling temporary of `path`: "vmlinuz" -> "vmlinuz.vltmp", "initramfs.img" -> "initramfs.vltmp".
std::string vltmp_path(const std::string& path);

// Copies `src` over `dst` atomically with permission bits `mode`, flushed to
// stable storage before and after the rename.
Result<void> install_file(const std::string& src, const std::string& dst, mode_t mode);

// Writes `content` over `path` atomically with mode 0755 (grub.d scripts are executable).
Result<void> write_atomic(const std::string& path, std::string_view content);

} // namespace vl::host
