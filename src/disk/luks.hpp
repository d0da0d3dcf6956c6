// Finding LUKS headers and summarising them, read-only: an eight-byte sniff
// decides whether a device is LUKS, and only then libcryptsetup loads the header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/disk.hpp"
#include "util/error.hpp"

namespace vl::disk {

// The version named by the first eight bytes of a device, or nothing when
// they are not a LUKS signature (short reads included).
std::optional<crypt::LuksVersion> sniff_bytes(std::string_view head);

// The version of the header at `path`, or nothing when it is not LUKS; Io when
// the path cannot be opened or read.
Result<std::optional<crypt::LuksVersion>> sniff_version(const std::string& path);

// Every LUKS disk and partition below `block_root`, each disk before its
// partitions; device nodes are "{dev_root}/{name}". A device with a LUKS
// signature whose header the library cannot load is listed with `error` set
// to the reason; devices that cannot be read or are not LUKS are left out.
Result<std::vector<LuksInfo>> scan_luks_in(const std::string& block_root,
                                           const std::string& dev_root);

// scan_luks_in("/sys/block", "/dev").
Result<std::vector<LuksInfo>> scan_luks();

} // namespace vl::disk
