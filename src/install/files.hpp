// Atomic replacement of installed boot files and generated GRUB scripts,
// through a sibling temporary with the extension "vltmp".
#pragma once

#include <cstdint>
#include <optional>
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

// `dir`/`name` as one path.
std::string join(const std::string& dir, std::string_view name);

// True when `path` names a regular file (links followed).
bool is_regular_file(const std::string& path);

// The size of `path` in bytes, or nothing when it cannot be examined.
std::optional<std::uint64_t> file_size(const std::string& path);

// Creates `dir` and its parents; "mkdir {dir}: {os error}" on failure.
Result<void> make_dirs(const std::string& dir);

} // namespace vl::host
