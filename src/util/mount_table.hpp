// The mount table of a process (/proc/self/mountinfo): which mounts lie in a
// directory tree, and the order that unmounts them children first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vl::mount_table {

// One mount. The mount point is unescaped (the table writes a space as
// "\040"), so it may hold any bytes.
struct Entry {
    std::uint64_t id = 0;
    std::uint64_t parent = 0;
    std::string point;
    std::string type;   // the file system type ("zfs", "proc", ...)
    std::string source; // the mounted source (a dataset name for zfs)
};

// The entries of a table in the mountinfo format, in its order. Lines that
// are not mount entries are skipped.
std::vector<Entry> parse(std::string_view table);

// The entries mounted at `dir` or below it, ordered so that every mount
// comes before the mount it sits on: children before parents, and the upper
// of two mounts stacked at one point before the lower. Each entry appears once.
std::vector<Entry> below(const std::vector<Entry>& table, std::string_view dir);

} // namespace vl::mount_table
