// The mount table reader: its fields, and the order that unmounts a tree
// children first.
#include <gtest/gtest.h>

#include "util/mount_table.hpp"

namespace mt = vl::mount_table;
using Points = std::vector<std::string>;

namespace {

// Only the mount points of below's result are collected, in below's order.
Points points_below(std::string_view table, std::string_view dir) {
    Points out;
    for (const auto& e : mt::below(mt::parse(table), dir)) {
        out.push_back(e.point);
    }
    return out;
}

TEST(MountTable, ParsesIdsPointTypeAndSource) {
    // A line whose id is not a number, a line with too few fields, and a blank line are all
    // skipped. A \040 in a field decodes to a space. The proc line without a source is kept, but
    // with an empty type.
    auto entries = mt::parse("25 1 0:24 / / rw,relatime shared:1 - zfs rpool/ROOT/default rw\n"
                             "30 25 0:5 / /tmp/a\\040b rw master:3 shared:9 - tmpfs my\\040fs rw\n"
                             "31 30 0:6 / /x rw - proc\n" // no source: type only is not enough
                             "x 1 0:7 / /bad rw - tmpfs t rw\n"
                             "too short\n"
                             "\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, 25u);
    EXPECT_EQ(entries[0].parent, 1u);
    EXPECT_EQ(entries[0].point, "/");
    EXPECT_EQ(entries[0].type, "zfs");
    EXPECT_EQ(entries[0].source, "rpool/ROOT/default");
    EXPECT_EQ(entries[1].point, "/tmp/a b");
    EXPECT_EQ(entries[1].type, "tmpfs");
    EXPECT_EQ(entries[1].source, "my fs");
    EXPECT_EQ(entries[2].point, "/x");
    EXPECT_EQ(entries[2].type, "");
}

TEST(MountTable, BelowListsChildrenBeforeTheirParents) {
    struct Case {
        std::string table;
        std::string dir;
        Points expected;
        const char* note;
    };
    // "/m/" with a trailing slash still matches /m itself but not /m2. Loops and repeated ids must
    // still yield each entry only once.
    const std::vector<Case> cases = {
        {"1 0 0:1 / / rw - ext4 r rw\n"
         "10 1 0:2 / /m rw - zfs c rw\n"
         "11 10 0:3 / /m/var rw - zfs c/var rw\n"
         "12 10 0:4 / /m/proc rw - proc proc rw\n"
         "13 12 0:5 / /m/proc/sys/fs/binfmt_misc rw - binfmt_misc b rw\n"
         "14 11 0:6 / /m/var/log rw - zfs c/var/log rw\n",
         "/m",
         {"/m/proc/sys/fs/binfmt_misc", "/m/proc", "/m/var/log", "/m/var", "/m"},
         "a tree: each child before its parent, the later of siblings first"},
        {"10 1 0:2 / /m rw - zfs c rw\n"
         "11 10 0:3 / /m/p rw - tmpfs a rw\n"
         "12 11 0:4 / /m/p rw - tmpfs b rw\n",
         "/m",
         {"/m/p", "/m/p", "/m"},
         "two mounts stacked at one point: the upper one (a child of the lower) first"},
        {"10 1 0:2 / /m rw - zfs c rw\n"
         "11 1 0:3 / /m2 rw - zfs d rw\n"
         "12 1 0:4 / /n rw - zfs e rw\n",
         "/m/",
         {"/m"},
         "a sibling whose name begins like the directory is not below it"},
        {"10 1 0:2 / /m/a rw - tmpfs a rw\n"
         "11 1 0:3 / /m/b rw - tmpfs b rw\n",
         "/m",
         {"/m/b", "/m/a"},
         "mounts whose parent lies outside: the later first"},
        {"10 11 0:2 / /m/a rw - tmpfs a rw\n"
         "11 10 0:3 / /m/b rw - tmpfs b rw\n"
         "11 10 0:3 / /m/c rw - tmpfs c rw\n",
         "/m",
         {"/m/a", "/m/b"},
         "parent links that loop, and a repeated id: each entry once"},
        {"10 1 0:2 / /other rw - tmpfs a rw\n", "/m", {}, "nothing below"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(points_below(c.table, c.dir), c.expected) << c.note;
    }
}

// A chain deeper than any stack (mounts stacked on one point, each the
// parent of the next): the order is still found.
TEST(MountTable, DeepTreesNeedNoDeepStack) {
    // 200000 mounts sit at /m, each the child of the previous one, so a recursive walk would go
    // that many frames deep.
    std::string table = "1 0 0:1 / /m rw - tmpfs t rw\n";
    for (int id = 2; id <= 200000; ++id) {
        table += std::to_string(id) + " " + std::to_string(id - 1) + " 0:1 / /m rw - tmpfs t rw\n";
    }
    auto order = mt::below(mt::parse(table), "/m");
    ASSERT_EQ(order.size(), 200000u);
    // The last-mounted, topmost id comes first and the root of the chain comes last.
    EXPECT_EQ(order.front().id, 200000u);
    EXPECT_EQ(order.back().id, 1u);
}

} // namespace
