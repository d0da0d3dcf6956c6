// The ESP that an A/B menu is bound to: the file system that holds the slot
// tree and the partitions that carry it, named as GRUB's `probe` command
// names them, so that at boot the menu reads, writes and boots that file
// system on those partitions and no other device (a stick or an old disk
// with its own vorlune/ tree, a byte copy of the ESP left attached).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/runner.hpp"

namespace vl::boot {

// A member of the ESP's array that the menu is not bound to: md does not
// count it as an active, in-sync copy of the array's data.
struct EspMemberLeftOut {
    std::string member; // "/dev/vdc2"
    std::string state;  // md's state of the member ("faulty", "spare", ...)
    bool operator==(const EspMemberLeftOut&) const = default;
};

struct EspIdentity {
    // The file system's UUID as blkid and GRUB print it ("1234-ABCD" for FAT).
    std::string fs_uuid;
    // The partition that holds the file system, or every member of the RAID1
    // array that holds it, by partition UUID in lower case. Never empty.
    std::vector<std::string> part_uuids;
    // Members of the array left out of part_uuids.
    std::vector<EspMemberLeftOut> left_out = {};
    bool operator==(const EspIdentity&) const = default;
};

// Where the devices are looked up; tests point these at a tree and fakes.
struct EspLookup {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string sysfs = "/sys";
    std::string dev = "/dev";
};

// Identifies the file system that holds `dir`, which must be the mount point
// of that file system's root (the menu looks for /vorlune/ from the root):
// its device is the source of that mount in the mount table, then `blkid -p
// -o export` on that device (queries of `runner`), or on the array and on
// each active, in-sync member that sysfs lists when it is an md RAID1 array
// (faulty, spare and recovering members are left out and named in
// `left_out`; a member whose device node is not the device md names is
// refused). Read-only, so a dry run makes it too. Refuses what the menu could
// not find again at boot or could not write its trial counter through: a
// file system without a UUID, a device that is no partition, an array other
// than RAID1 or one whose members do not start with the file system
// (metadata 1.1 or 1.2), an array without an in-sync member, and any UUID
// outside the hexadecimal digits and '-' (it lands in a script GRUB runs).
Result<EspIdentity> identify_esp(process::Runner& runner, const std::string& dir,
                                 const EspLookup& lookup = {});

// One line of a mount table in the /proc/self/mountinfo format, its octal
// escapes decoded.
struct MountLine {
    std::string dev;   // "major:minor"
    std::string root;  // the directory of the file system mounted there
    std::string point; // where it is mounted
    std::string type;
    std::string source;
    bool operator==(const MountLine&) const = default;
};

// The well-formed lines of a table in the mountinfo format that mount the
// device `dev`, in the table's order.
std::vector<MountLine> parse_mounts(std::string_view mountinfo, std::string_view dev);

// The source of the mount of the device `dev` ("major:minor") in a table of
// the /proc/self/mountinfo format, its octal escapes decoded; none when no
// well-formed line names that device.
std::optional<std::string> parse_mount_source(std::string_view mountinfo, std::string_view dev);

// The KEY=VALUE lines of `blkid -o export`; other lines are skipped, and a
// later line wins over an earlier one with the same key.
std::map<std::string, std::string> parse_blkid_export(std::string_view out);

} // namespace vl::boot
