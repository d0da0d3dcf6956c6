// What every destructive command checks of the disks it is given, before the
// first change: each names one device node, no disk twice, and nobody uses
// any of them (disk::check_free).
#pragma once

#include <string>
#include <vector>

#include "disk/usage.hpp"
#include "util/error.hpp"

namespace vl::prepare {

// The device node of each disk named: a name without a leading "/" lives
// under /dev ("sdb" is /dev/sdb, never a file in the working directory). A
// disk named twice is refused: "disk {node} is named twice — name each disk
// once".
Result<std::vector<std::string>> disk_nodes(const std::vector<std::string>& disks);

// Has the kernel read the partition table of held disk `d` again (its own
// rereading is refused while the disk is held); a failure is only logged.
void reread_partitions(const disk::FreeDisk& d, std::string_view log_target);

} // namespace vl::prepare
