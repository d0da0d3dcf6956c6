// The GRUB environment block: a 1024-byte file of "key=value" lines that the
// boot loader's load_env/save_env read and rewrite in place. This module turns
// such a file into a map and back; it knows nothing about what the keys mean.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "error.hpp"

namespace vl::grubenv {

// Keys in ascending byte order, so a rendered block is always sorted.
using Env = std::map<std::string, std::string>;

// Size of every block this module writes.
inline constexpr std::size_t k_block_size = 1024;

// The line every block starts with.
inline constexpr std::string_view k_header = "# GRUB Environment Block\n";

// Reads and parses the block at `path`; "read {path}: {os error}" when it cannot be read.
Result<Env> read(const std::string& path);

// Parses the bytes of a block; later duplicates of a key replace earlier ones.
Result<Env> parse(std::string_view bytes);

// The 1024-byte block holding `env`, padded with '#'; refuses keys and values
// that would break the format and content that does not fit.
Result<std::string> render(const Env& env);

// Renders `env` and rewrites the file at `path` in place (same inode, no
// rename), cut to 1024 bytes and flushed to stable storage.
Result<void> write(const std::string& path, const Env& env);

} // namespace vl::grubenv
