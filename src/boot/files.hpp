// Installed boot files and generated GRUB scripts: each is written to a
// sibling temporary with the extension "vltmp" and renamed over its name, in
// a directory held open (and locked) by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "util/atomic_file.hpp"
#include "util/dir.hpp"
#include "util/error.hpp"

namespace vl::boot {

// Whether a boot operation writes its files (and takes its locks) or, in a
// dry run, only makes its checks: the command's authorising switch decides.
enum class Writes { Planned, Made };

// The sibling temporary of `path`: "vmlinuz" -> "vmlinuz.vltmp", "initramfs.img" ->
// "initramfs.vltmp".
std::string vltmp_path(const std::string& path);

// Copies `src` to the temporary of `name` in `dir` with permission bits
// `mode`, flushed, ready to be committed over `name`.
Result<atomic_file::Staged> stage_file(const dir::DirFd& dir, const std::string& src,
                                       std::string_view name, mode_t mode);

// Renames every staged file over its name, in order; the first failure stops
// (the files not yet renamed are removed with their owners).
Result<void> commit_all(std::vector<atomic_file::Staged>& staged);

// Writes `content` to the temporary of `name` in `dir` with mode 0755 (grub.d
// scripts are executable), flushed, ready to be committed over `name`.
Result<atomic_file::Staged> stage_script(const dir::DirFd& dir, std::string_view name,
                                         std::string_view content);

// Writes `content` over `name` in `dir` atomically with mode 0755 (grub.d scripts are executable).
Result<void> write_atomic(const dir::DirFd& dir, std::string_view name, std::string_view content);

// The size of `path` in bytes, or nothing when it cannot be examined.
std::optional<std::uint64_t> file_size(const std::string& path);

// Creates `dir` and its parents; "mkdir {dir}: {os error}" on failure.
Result<void> make_dirs(const std::string& dir);

} // namespace vl::boot
