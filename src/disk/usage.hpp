// Who uses a block device, as the kernel sees it: mounts, active swap,
// holders (device-mapper, md), loop devices over it, imported ZFS pools, and
// in the end the kernel's own exclusive claim. Commands that destroy disks
// ask here first and refuse a disk in use, or one they cannot check.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "util/error.hpp"
#include "util/runner.hpp"

namespace vl::disk {

// The device number of the block device at `path`, links followed. Errors
// carry the bare OS error of stat, ENOTBLK when `path` is no block device.
Result<dev_t> stat_block_device(const std::string& path);

// Opens `path` exclusively (O_EXCL) and closes it again: false when the
// kernel reports it busy, which it does for a whole disk when any of its
// partitions is claimed too. The error is the bare OS error of open.
Result<bool> claim_exclusively(const std::string& path);

// Where the check reads the kernel's view, and the two calls that reach
// devices. The defaults are the live host; tests point the paths at temp
// trees and stand tables in for the calls.
struct UsageProbe {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
    std::string sys = "/sys";
    std::function<Result<dev_t>(const std::string& path)> device_number = stat_block_device;
    std::function<Result<bool>(const std::string& path)> claimable = claim_exclusively;
    // Runs zpool (a query), which is asked only while the zfs module is
    // loaded; the command layer passes the system's.
    process::Runner* runner = nullptr;
};

// A disk that a destructive command may change: nobody uses it or any of its
// partitions.
struct FreeDisk {
    std::string path; // as named
    std::string name; // the kernel's name (sdb)
    dev_t number = 0;
};

// Checks every disk before anything is changed, and refuses ("refusing to
// {verb} {path}: ...") a disk that is no block device, that an earlier path
// already named, or that is in use: it or a partition mounted, active swap,
// held by a mapping or an array, backing a loop device, in an imported ZFS
// pool, or busy to the kernel; also when any of this cannot be established.
// A missing disk is DeviceNotFound.
Result<std::vector<FreeDisk>> check_free(const std::vector<std::string>& paths,
                                         std::string_view verb, const UsageProbe& probe);

// The md arrays (md127, ...) that hold disk `name` or one of its partitions
// now, each once, in partition order; nothing where sysfs cannot tell.
std::vector<std::string> md_arrays_holding(const std::string& name, const UsageProbe& probe);

// One entry of a mount table in the /proc/self/mountinfo format.
struct MountEntry {
    dev_t number = 0;        // the major:minor field
    std::string mount_point; // escapes undone; any bytes
    std::string source;      // escapes undone; any bytes
};

// The entries of a mount table; malformed lines are passed over.
std::vector<MountEntry> parse_mountinfo(std::string_view table);

// The file names of the active swap areas listed in the /proc/swaps format
// (escapes undone), in order.
std::vector<std::string> parse_swaps(std::string_view table);

// One leaf device of an imported pool.
struct PoolDevice {
    std::string pool;
    std::string path;
};

// The device paths in `zpool list -H -v -P` output, each with its pool.
std::vector<PoolDevice> parse_zpool_devices(std::string_view output);

// A "major:minor" device number, as sysfs `dev` files and mount tables write it.
std::optional<dev_t> parse_device_number(std::string_view text);

} // namespace vl::disk
