// Disk paths as administrators write them: a node under /dev, a bare kernel
// name, or any link to a node (/dev/disk/by-id/..., by-path, a link of one's
// own). One resolution by device number names the kernel's device behind
// each, so partition names and sysfs entries come from the node a link
// points to while messages keep the path as given.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <sys/types.h>

#include "util/error.hpp"

namespace vl::disk {

// The device number of the block device at `path`, links followed. Errors
// carry the bare OS error of stat, ENOTBLK when `path` is no block device.
Result<dev_t> stat_block_device(const std::string& path);

// Finds the device number of a path (stat_block_device on the live host).
using DeviceNumberOf = std::function<Result<dev_t>(const std::string& path)>;

// The kernel's device behind a path.
struct BlockDevice {
    std::string path;    // as given
    std::string name;    // the kernel's name (sda, nvme0n1p1)
    std::string node;    // /dev/{name}
    std::string sys_dir; // its sysfs directory
    dev_t number = 0;
    bool partition = false;
};

// The sysfs directory and kernel name of device `number` under `sys`
// ({sys}/dev/block/{major}:{minor}, resolved); "resolve {link}: {os error}".
Result<std::pair<std::string, std::string>> sysfs_device(const std::string& sys, dev_t number);

// Resolves `path` (a bare name is a node under /dev) through its device
// number and the sysfs tree under `sys`. A missing path is DeviceNotFound;
// one that is no block device is refused as "{path} is not a block device";
// a device sysfs does not know fails with the cause.
Result<BlockDevice> resolve_block_device(const std::string& path, const std::string& sys = "/sys",
                                         const DeviceNumberOf& number_of = stat_block_device);

} // namespace vl::disk
