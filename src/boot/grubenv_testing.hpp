// The environment block read and written by path, for tests that set up
// and check a block without holding its directory open; the program always
// goes through the directory it holds.
#pragma once

#include <string>

#include "boot/grubenv.hpp"

namespace vl::boot {

// The block at `path`, read as read_grubenv_at reads an entry: a link at
// `path` itself is refused, links among its directories are followed.
Result<GrubEnv> read_grubenv(const std::string& path);

// write_grubenv_at on the directory of `path`: "open {path}: ..." when that
// directory cannot be opened.
Result<void> write_grubenv(const std::string& path, const GrubEnv& env);

} // namespace vl::boot
