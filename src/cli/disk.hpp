// `disk`: read-only inspection of block devices: the physical disks a pool
// could be built from, one device, or every LUKS header.
#pragma once

#include <string>

#include "cli/app.hpp"
#include "disk/disk.hpp"

namespace vl::cli {

// The text line of one record as `disk discover`, `disk info` and `disk
// scan-luks` print it: serials, models and library messages come from the
// devices, so their control characters are shown escaped.
std::string text_line(const disk::Disk& d);
std::string text_line(const disk::LuksInfo& l);

// Adds `disk` and its subcommands (discover, info, scan-luks).
void add_disk(CLI::App& root, Registry& reg);

} // namespace vl::cli
