// The readers of the tables that tell whether the ESP is mounted or expected:
// an fstab, a systemd mount unit and the mount table. Whatever they hold, the readers return, and
// a table that names the mount point in its plain form is recognised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "be/query.hpp"

namespace be = vl::be;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    // The mount point to look for is the first line, the table the rest.
    auto nl = raw.find('\n');
    std::string_view mount_point = raw.substr(0, nl);
    std::string_view table = nl == std::string_view::npos ? "" : raw.substr(nl + 1);
    (void)be::fstab_mounts(table, mount_point);
    (void)be::mountinfo_mounts(table, mount_point);
    (void)be::mount_unit_mounts(table, mount_point);
    // A plain absolute mount point appended as an entry of each table is found.
    if (mount_point.starts_with('/') &&
        mount_point.find_first_of(" \t\n\r\\") == std::string_view::npos) {
        std::string fstab(table);
        fstab += "\n/dev/x " + std::string(mount_point) + " vfat defaults 0 2\n";
        std::string mountinfo(table);
        mountinfo += "\n1 2 3:4 / " + std::string(mount_point) + " rw - vfat /dev/x rw\n";
        if (!be::fstab_mounts(fstab, mount_point) ||
            !be::mountinfo_mounts(mountinfo, mount_point)) {
            std::abort();
        }
        // A [Mount] section appended last, naming it, is found in a unit.
        if (mount_point.find_first_of("\v\f") == std::string_view::npos) {
            std::string unit(table);
            unit += "\n[Mount]\nWhere=" + std::string(mount_point) + "\n";
            if (!be::mount_unit_mounts(unit, mount_point)) {
                std::abort();
            }
        }
    }
    return 0;
}
