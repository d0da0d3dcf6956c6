// One header read on its own, for the tests that hold the scan's summaries
// to the library and to the cryptsetup program; the scan folds its errors
// into the listing instead.
#pragma once

#include <optional>
#include <string>

#include "disk/disk.hpp"
#include "util/error.hpp"

namespace vl::disk {

// The summary of the header at `path`, or nothing when it is not LUKS;
// Io for open/read failures, Cryptsetup when the library cannot load it.
Result<std::optional<LuksInfo>> probe_full(const std::string& path);

} // namespace vl::disk
