// Who uses a block device, as the kernel sees it: mounts, active swap,
// holders (device-mapper, md), loop devices over it, imported ZFS pools, and
// in the end the kernel's own exclusive claim. Commands that destroy disks
// ask here first and refuse a disk in use, or one they cannot check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "disk/resolve.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/runner.hpp"

namespace vl::disk {

// A whole disk held for a destructive run: the kernel's exclusive claim (an
// O_EXCL open kept, so that nothing can mount it, assemble it into an array
// or map it meanwhile) and the whole-disk BSD lock that udev and the
// partitioning tools honour. The programs a run starts (sgdisk, wipefs
// --force) open the disk without O_EXCL and take no lock, so they work
// through the hold; an exclusive opener (md, mdadm, mount) is refused, also
// on the disk's partitions. Released when the last owner lets go.
class DiskHold {
  public:
    // Holds nothing: a stand-in where no device is reached.
    DiskHold() = default;
    explicit DiskHold(Fd fd) : m_fd(std::move(fd)) {}
    bool holding() const { return static_cast<bool>(m_fd); }
    // Has the kernel read the partition table again. While the disk is held,
    // a program's own request is refused as busy, so it is made through the
    // hold. Nothing to do for a stand-in.
    Result<void> reread_partitions() const;
    // Ends the claim and the lock.
    void release() { m_fd.reset(); }

  private:
    Fd m_fd;
};

// What the attempt to hold a disk found.
enum class ClaimState {
    Held,   // the disk is held
    Busy,   // the kernel reports it (or one of its partitions) claimed exclusively
    Locked, // another program holds its block-device lock
};

struct Claim {
    ClaimState state = ClaimState::Held;
    std::shared_ptr<DiskHold> hold; // set when Held
};

// Opens the node exclusively (O_EXCL) and takes its BSD lock (LOCK_EX),
// neither waiting. The error is the bare OS error of open or flock.
Result<Claim> claim_disk(const std::string& node);

// The device number of the block device that backs loop device `node`
// (/dev/loop5), from the kernel's own record of the open backing file (the
// loop status), whatever became of the path it was bound through; 0 when a
// regular file backs it. ENXIO when it is bound to nothing.
Result<dev_t> loop_backing_device(const std::string& node);

struct UsageProbe;

// The program `name` on the search path (PATH as it is now), or nothing.
std::optional<std::string> find_on_path(std::string_view name);

// Waits until every partition node of `nodes` is there, a few seconds at
// most: `udevadm settle` (bounded) where it is installed, then the nodes
// themselves. "partition node {node} did not appear ..." names the first
// missing one.
Result<void> await_partition_nodes(const std::vector<std::string>& nodes, const UsageProbe& probe);

// Where the check reads the kernel's view, and the calls that reach
// devices. The defaults are the live host; tests point the paths at temp
// trees and stand tables in for the calls.
struct UsageProbe {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
    std::string sys = "/sys";
    std::string proc = "/proc";
    // This process: its own descriptors (the holds) are no other user.
    pid_t self = ::getpid();
    DeviceNumberOf device_number = stat_block_device;
    std::function<Result<Claim>(const std::string& node)> claim = claim_disk;
    std::function<Result<dev_t>(const std::string& node)> loop_backing = loop_backing_device;
    // What the destructive commands find on the search path, and how they
    // wait for the partition nodes of a new table.
    std::function<std::optional<std::string>(std::string_view name)> find_program = find_on_path;
    std::function<Result<void>(const std::vector<std::string>& nodes, const UsageProbe& probe)>
        await_nodes = await_partition_nodes;
    // How long a disk that udev is probing (its workers hold it open, or its
    // BSD lock is taken) is waited for before it counts as in use.
    std::chrono::milliseconds patience{2000};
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
    std::string node;                        // /dev/{name}, where a link points
    std::optional<std::uint64_t> size_bytes; // from sysfs, when it tells
    std::shared_ptr<DiskHold> hold;          // kept until the run ends
};

// Checks every disk before anything is changed, holds each one found free
// (DiskHold), and refuses ("refusing to {verb} {path}: ...") a disk that is
// no block device, that an earlier path already named, or that is in use: it
// or a partition mounted, active swap, held by a mapping or an array, backing
// a loop device, in an imported ZFS pool, open in a process, busy to the
// kernel or locked by another program; also when any of this cannot be
// established (a loop device whose backing cannot be told, say). A missing
// disk is DeviceNotFound. The holds end with the returned records.
Result<std::vector<FreeDisk>> check_free(const std::vector<std::string>& paths,
                                         std::string_view verb, const UsageProbe& probe);

// Checks a held disk again, just before it is changed: the same uses, read
// afresh, refused with the same words. The hold itself and this process's
// descriptors do not count.
Result<void> recheck(const FreeDisk& disk, std::string_view verb, const UsageProbe& probe);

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

// The command name in a /proc/{pid}/comm file: trimmed of its line end, any
// bytes made printable, "?" when empty.
std::string parse_comm(std::string_view text);

// True when `name` is a process directory of /proc: decimal digits only.
bool is_pid_name(std::string_view name);

// A "major:minor" device number, as sysfs `dev` files and mount tables write it.
std::optional<dev_t> parse_device_number(std::string_view text);

} // namespace vl::disk
