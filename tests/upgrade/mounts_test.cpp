// Which datasets of the clone the chroot mounts, and where.
#include <gtest/gtest.h>

#include "upgrade/mounts.hpp"

namespace up = vl::upgrade;
using up::SourceDataset;

namespace {

using Planned = std::vector<std::pair<std::string, std::string>>; // dataset, relative path

// Flattens each planned mount to its dataset and relative path, so a whole plan compares with one
// EXPECT_EQ and prints readably on failure.
Planned planned(const std::vector<up::DatasetMount>& mounts) {
    Planned out;
    for (const auto& m : mounts) {
        out.emplace_back(m.dataset, m.rel);
    }
    return out;
}

// Each line holds name, canmount and mountpoint separated by tabs. The CRLF line still yields
// "/usr" without its carriage return, while the two-field line and the blank line are dropped,
// which leaves 2 entries.
TEST(UpgradeChroot, ParsesTheDatasetListing) {
    auto d = up::parse_source_datasets("rpool/ROOT/a\tnoauto\t/\n"
                                       "rpool/ROOT/a/usr\toff\t/usr\r\n"
                                       "short\tline\n"
                                       "\n");
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[1].name, "rpool/ROOT/a/usr");
    EXPECT_EQ(d[1].canmount, "off");
    EXPECT_EQ(d[1].mountpoint, "/usr");
}

// In every case here the source itself comes first, cloned into dst at the empty path, and its
// children follow with their names moved from src to dst.
TEST(UpgradeChroot, PlansWhatTheSourceMounts) {
    const std::string src = "rpool/ROOT/a";
    const std::string dst = "rpool/ROOT/b";
    struct Case {
        std::vector<SourceDataset> datasets;
        std::vector<vl::mount_table::Entry> running;
        Planned expected;
        const char* note;
    };
    // Sorting by mount point orders "/", "/a", "/a/b", "/z" into dst, dst/a, dst/ab, dst/z, even
    // though "a" is listed last in the input and "ab" sorts before "a/b" by dataset name.
    const std::vector<Case> cases = {
        {{{src, "noauto", "/"},
          {src + "/z", "on", "/z"},
          {src + "/ab", "on", "/a/b"},
          {src + "/a", "on", "/a"}},
         {},
         {{dst, ""}, {dst + "/a", "a"}, {dst + "/ab", "a/b"}, {dst + "/z", "z"}},
         "by mount point, each before the ones below it, whatever the names"},
        {{{src, "noauto", "/mnt/be"},
          {src + "/var", "on", "/mnt/be/var"},
          {src + "/x", "on", "/x"}},
         {},
         {{dst, ""}, {dst + "/var", "var"}, {dst + "/x", "x"}},
         "relative to the source's own mountpoint; outside it, at the same path"},
        {{{src, "noauto", "legacy"},
          {src + "/var", "noauto", "legacy"},
          {src + "/srv", "on", "legacy"}},
         {{.id = 2, .parent = 1, .point = "/var", .type = "zfs", .source = src + "/var"},
          {.id = 3, .parent = 1, .point = "/srv", .type = "ext4", .source = src + "/srv"}},
         {{dst, ""}, {dst + "/var", "var"}},
         "legacy: where the running system has that dataset mounted, and only as zfs"},
        {{{src, "noauto", "/"}, {src + "/usr", "off", "/usr"}, {src + "/n", "on", "none"}},
         {},
         {{dst, ""}},
         "canmount=off and mountpoint=none: not mounted"},
        {{{src, "noauto", "/"}, {src + "/d", "on", "//d/./e/"}},
         {},
         {{dst, ""}, {dst + "/d", "d/e"}},
         "empty and . components dropped"},
        {{{src, "noauto", "/"}, {src + "2", "on", "/other"}, {"tank/x", "on", "/x"}},
         {},
         {{dst, ""}},
         "datasets of other trees are not the source's"},
    };
    for (const auto& c : cases) {
        // running holds mount-table entries and matters only for legacy mountpoints: in the legacy
        // case /srv is skipped because it is mounted as ext4, not zfs.
        auto r = up::plan_mounts(src, dst, c.datasets, c.running);
        // ASSERT stops at the first case whose planning fails, and the note names that case.
        ASSERT_TRUE(r) << c.note << ": " << r.error().message();
        EXPECT_EQ(planned(*r), c.expected) << c.note;
    }
}

// "/x/../.." normalises to a point above "/", so the whole plan fails instead of that one dataset
// being skipped.
TEST(UpgradeChroot, RefusesAMountpointThatClimbsOut) {
    auto r = up::plan_mounts(
        "rpool/ROOT/a", "rpool/ROOT/b",
        {{"rpool/ROOT/a", "noauto", "/"}, {"rpool/ROOT/a/x", "on", "/x/../.."}}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refusing to mount the clone of rpool/ROOT/a/x — its mountpoint "
                                   "\"/x/../..\" climbs out of the boot environment");
}

} // namespace
