// The GRUB environment block: a 1024-byte file of "key=value" lines that the
// boot loader's load_env/save_env read and rewrite in place. This module turns
// such a file into a map and back; it knows nothing about what the keys mean.
//
// Values are escaped as GRUB's own tools escape them: a backslash and a line
// feed are each written with a backslash before them, and on reading a
// backslash takes the next byte literally. Keys are written as they are.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "util/dir.hpp"
#include "util/error.hpp"

namespace vl::boot {

// Keys in ascending byte order, so a rendered block is always sorted. Values
// are held unescaped.
using GrubEnv = std::map<std::string, std::string>;

// Size of every block this module writes.
inline constexpr std::size_t k_grubenv_block_size = 1024;

// The most a block file may hold to be read at all (a block is 1024 bytes).
inline constexpr std::size_t k_grubenv_max_read = 64 * 1024;

// The line every block starts with.
inline constexpr std::string_view k_grubenv_header = "# GRUB Environment Block\n";

// Reads and parses the block that is the entry `name` of an open directory:
// "read {path}: {os error}" when it cannot be read; links, FIFOs, devices
// and files over 64 KiB are refused ("read {path}: is a symbolic link —
// refusing to follow it", ...).
Result<GrubEnv> read_grubenv_at(const dir::DirFd& dir, std::string_view name);

// Parses the bytes of a block; later duplicates of a key replace earlier ones.
Result<GrubEnv> parse_grubenv(std::string_view bytes);

// The 1024-byte block holding `env`, padded with '#'; refuses keys that
// would break the format and content that does not fit.
Result<std::string> render_grubenv(const GrubEnv& env);

// Renders `env` and writes it to the entry `name` of an open directory. An
// existing block of at least 1024 bytes is rewritten in place (same file, as
// GRUB's save_env does), cut to 1024 bytes and flushed; a new or shorter
// block is written to a temporary and renamed over it. A link or anything
// but a regular file there is refused.
Result<void> write_grubenv_at(const dir::DirFd& dir, std::string_view name, const GrubEnv& env);

} // namespace vl::boot
