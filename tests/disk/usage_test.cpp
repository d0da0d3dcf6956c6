// The in-use check over a host built in a temp directory: every kind of use
// of a disk or of one of its partitions is refused with the device and the
// use named, a disk reached through another path is the same disk, and a
// check that cannot be made refuses instead of letting the disk through.
#include <gtest/gtest.h>

#include <functional>

#include <sys/sysmacros.h>

#include "disk/usage.hpp"
#include "support/disk_tree.hpp"

using vl::test::DiskTree;
namespace fs = std::filesystem;

namespace {

// sdb (8:16) with three partitions, sdc (8:32) with one, nvme0n1 (259:0) with two.
void three_disks(DiskTree& t) {
    // The arguments are name, major, minor and partition count. The partitions take the kernel's
    // names: sdb1 to sdb3, sdc1, and nvme0n1p1 and nvme0n1p2.
    t.add_disk("sdb", 8, 16, 3);
    t.add_disk("sdc", 8, 32, 1);
    t.add_disk("nvme0n1", 259, 0, 2);
}

// Checks the paths with the verb "wipe" through the tree's probe. An empty string means every path
// was found free; otherwise the refusal message is returned.
std::string refusal(DiskTree& t, const std::vector<std::string>& paths) {
    auto r = vl::disk::check_free(paths, "wipe", t.probe());
    return r ? "" : r.error().message();
}

// Each case sets up a single use on a fresh tree. The message must name the exact device that is
// in use. Mount points come out with mountinfo's escapes decoded, while a line end or an escape
// character in a name becomes U+FFFD.
TEST(DiskUsage, EveryUseOfTheDiskOrAPartitionIsRefusedByName) {
    struct Case {
        const char* note;
        std::function<void(DiskTree&)> setup;
        std::string message; // after "refusing to wipe /dev/sdb: "
    };
    const Case cases[] = {
        {"the whole disk mounted", [](DiskTree& t) { t.mount("sdb", "/srv"); },
         "/dev/sdb is mounted at /srv"},
        {"a partition mounted", [](DiskTree& t) { t.mount("sdb3", "/srv"); },
         "/dev/sdb3 is mounted at /srv"},
        {"a mount point with a space, unescaped",
         [](DiskTree& t) { t.mount("sdb1", "/srv/my data"); },
         "/dev/sdb1 is mounted at /srv/my data"},
        {"a mount point with a line end stays on one line",
         [](DiskTree& t) { t.mount("sdb1", "/srv/a\nb"); },
         "/dev/sdb1 is mounted at /srv/a\uFFFDb"},
        {"a file system that shows a number of its own, by its source",
         [](DiskTree& t) { t.mount_by_source("sdb2", "/home"); }, "/dev/sdb2 is mounted at /home"},
        {"active swap", [](DiskTree& t) { t.swap("sdb2"); }, "/dev/sdb2 is active swap"},
        {"a device-mapper holder with its name",
         [](DiskTree& t) { t.hold("sdb3", "dm-0", "sn-WD123"); },
         "/dev/sdb3 is held by /dev/dm-0 (device-mapper sn-WD123)"},
        {"an md array", [](DiskTree& t) { t.hold("sdb2", "md127"); },
         "/dev/sdb2 is a member of the md array /dev/md127"},
        {"the whole disk held", [](DiskTree& t) { t.hold("sdb", "dm-3"); },
         "/dev/sdb is held by /dev/dm-3"},
        {"a loop device over a partition", [](DiskTree& t) { t.loop_over("loop7", "sdb1"); },
         "/dev/sdb1 backs the loop device /dev/loop7"},
        {"an imported ZFS pool",
         [](DiskTree& t) {
             // zpool -H -v -P output: a pool line starts with its name, a device line with a tab.
             // sdc1 is in rpool and nvme0n1p1 belongs to another disk, so only sdb1, under tank,
             // refuses sdb.
             t.zfs("rpool\t960M\t105K\t960M\t-\t-\t0%\t0%\t1.00x\tONLINE\t-\n"
                   "\t/dev/sdc1\t-\t-\t-\t-\t-\t-\t-\t-\tONLINE\n"
                   "tank\t960M\t105K\t960M\t-\t-\t0%\t0%\t1.00x\tONLINE\t-\n"
                   "\tmirror-0\t960M\t105K\t960M\t-\t-\t0%\t0%\t-\tONLINE\n"
                   "\t/dev/nvme0n1p1\t-\t-\t-\t-\t-\t-\t-\t-\tONLINE\n"
                   "\t/dev/sdb1\t-\t-\t-\t-\t-\t-\t-\t-\tONLINE\n");
         },
         "/dev/sdb1 belongs to the imported ZFS pool tank"},
        {"the kernel's own answer", [](DiskTree& t) { t.busy("/dev/sdb"); },
         "the kernel reports it busy — it or one of its partitions is held open exclusively"},
        {"another program's block-device lock", [](DiskTree& t) { t.locked("/dev/sdb"); },
         "another program holds its block-device lock — it is being changed or probed now"},
        {"a process holding a partition open, as a VM does",
         [](DiskTree& t) { t.open_by(4242, "qemu-system-x86", "sdb2", 17); },
         "/dev/sdb2 is open in process 4242 (qemu-system-x86)"},
        {"a process holding the disk open, its command made printable",
         [](DiskTree& t) { t.open_by(77, "evil\x1b[2J", "sdb"); },
         "/dev/sdb is open in process 77 (evil\uFFFD[2J)"},
        {"a loop device bound through a node deleted since",
         [](DiskTree& t) { t.loop_over_deleted("loop3", "/tmp/sdb-node", t.number_of("sdb")); },
         "/dev/sdb backs the loop device /dev/loop3"},
        {"the first use found, in partition order",
         [](DiskTree& t) {
             // The swap on sdb3 is set up first, yet the md member sdb2 is reported, because
             // partitions are checked in their own order and the first use found wins.
             t.swap("sdb3");
             t.hold("sdb2", "md127");
         },
         "/dev/sdb2 is a member of the md array /dev/md127"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        // A fresh tree for each case, so uses never carry over from one case to the next.
        DiskTree t;
        three_disks(t);
        c.setup(t);
        EXPECT_EQ(refusal(t, {"/dev/sdb"}), "refusing to wipe /dev/sdb: " + c.message);
    }
}

// The loop device's backing is the kernel's device number, not the path text
// it was bound through: a name since given to another disk does not make
// that disk a user's.
TEST(DiskUsage, ALoopDeviceIsMatchedByNumberNotByName) {
    DiskTree t;
    three_disks(t);
    // loop2 was bound through the text "/dev/sdb" but backs device 8:240, not sdb's 8:16. loop4
    // backs a regular file (number 0). Neither matches sdb.
    t.loop_over_deleted("loop2", "/dev/sdb", makedev(8, 240)); // a disk gone since
    t.loop_over_deleted("loop4", "/srv/image.raw", 0);         // a regular file
    EXPECT_EQ(refusal(t, {"/dev/sdb"}), "");
}

TEST(DiskUsage, ThisProcessIsNoUser) {
    DiskTree t;
    three_disks(t);
    // An open handle held by the checking process itself is not a user, so the checker's own hold
    // never refuses the disk.
    t.open_by(1, "vorlune-install", "sdb"); // the tree's own process
    EXPECT_EQ(refusal(t, {"/dev/sdb"}), "");
}

// Whatever the status of a bound loop device cannot tell refuses: the disk
// might back it.
TEST(DiskUsage, ALoopDeviceWhoseBackingCannotBeToldRefuses) {
    DiskTree t;
    three_disks(t);
    // EACCES leaves loop6's backing unknown, so the check refuses and appends the I/O error's own
    // message.
    t.loop_unresolvable("loop6", EACCES);
    EXPECT_EQ(refusal(t, {"/dev/sdb"}),
              "refusing to wipe /dev/sdb: cannot tell whether it is in use — the backing of the "
              "loop device /dev/loop6 cannot be told — " +
                  vl::Error::io(EACCES).message());
    DiskTree u;
    three_disks(u);
    // ENXIO shows loop6 was unbound after it was listed. Nothing backs it, so sdb is free.
    u.loop_unresolvable("loop6", ENXIO); // unbound since it was listed
    EXPECT_EQ(refusal(u, {"/dev/sdb"}), "");
}

// Each disk found free is held, through the node its path points to, and
// can be checked again just before it is changed.
TEST(DiskUsage, FreeDisksAreHeldAndCheckedAgain) {
    DiskTree t;
    three_disks(t);
    t.alias("/dev/disk/by-id/ata-WD123", "/dev/sdb");
    // check_free returns one entry for each path, in the order given. Each entry keeps the path as
    // given along with the resolved node, the size from the tree (1 TiB here) and a hold that is
    // not null.
    auto free = vl::disk::check_free({"/dev/disk/by-id/ata-WD123", "/dev/sdc"}, "wipe", t.probe());
    ASSERT_TRUE(free.has_value()) << free.error().message();
    ASSERT_EQ(free->size(), 2u);
    EXPECT_EQ((*free)[0].path, "/dev/disk/by-id/ata-WD123");
    EXPECT_EQ((*free)[0].node, "/dev/sdb");
    EXPECT_EQ((*free)[0].size_bytes, 1ull << 40);
    EXPECT_NE((*free)[0].hold, nullptr);
    // recheck runs the same checks on an entry already held. A process that opens sdc1 later is
    // caught, and the refusal names the partition.
    EXPECT_TRUE(vl::disk::recheck((*free)[1], "wipe", t.probe()).has_value());
    t.open_by(900, "mount", "sdc1");
    auto again = vl::disk::recheck((*free)[1], "wipe", t.probe());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(),
              "refusing to wipe /dev/sdc: /dev/sdc1 is open in process 900 "
              "(mount)");
    // The lock and claim are the node's, whatever path named the disk.
    DiskTree u;
    three_disks(u);
    u.alias("/dev/disk/by-id/ata-WD123", "/dev/sdb");
    u.locked("/dev/sdb");
    // The lock is on the node /dev/sdb, yet the refusal leads with the alias path the caller gave.
    EXPECT_EQ(refusal(u, {"/dev/disk/by-id/ata-WD123"}),
              "refusing to wipe /dev/disk/by-id/ata-WD123: another program holds its "
              "block-device lock — it is being changed or probed now");
}

// udev probes a disk for a moment after every change (its workers hold it
// open and take its lock shared): that is waited out, for a while only; any
// other user is refused at once.
TEST(DiskUsage, UdevsProbeIsWaitedOutOtherUsersAreNot) {
    struct Case {
        const char* what;
        std::function<void(DiskTree&)> arrange;
        // The first locked_claims calls report Locked; every later call reports Held.
        int locked_claims;   // claims that find the lock taken before it is let go
        std::string refusal; // empty: the disk is free
        // -1 means the count depends on timing, so the test only requires that more than one claim
        // was made.
        int claims;          // claims made
    };
    // In the first case two Locked answers are followed by Held: three claims and the disk is
    // free. A lock never let go is retried until patience runs out. A process named (udev-worker)
    // is also retried before the refusal. A VM is refused after a single claim.
    const std::vector<Case> cases = {
        {"the lock let go after two tries", [](DiskTree&) {}, 2, "", 3},
        {"the lock never let go", [](DiskTree&) {}, 1000,
         "refusing to wipe /dev/sdb: another program holds its block-device lock — it is being "
         "changed or probed now",
         -1},
        {"a udev worker that stays", [](DiskTree& t) { t.open_by(31, "(udev-worker)", "sdb1"); }, 0,
         "refusing to wipe /dev/sdb: /dev/sdb1 is open in process 31 ((udev-worker))", -1},
        {"a VM", [](DiskTree& t) { t.open_by(4242, "qemu-system-x86", "sdb"); }, 0,
         "refusing to wipe /dev/sdb: /dev/sdb is open in process 4242 (qemu-system-x86)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DiskTree t;
        three_disks(t);
        c.arrange(t);
        auto probe = t.probe();
        // Patience bounds how long a lock, or a udev worker, is waited out before the refusal.
        probe.patience = std::chrono::milliseconds(500);
        // The counter is shared, so every copy of the lambda that the probe makes counts into the
        // same int.
        auto claims = std::make_shared<int>(0);
        probe.claim = [claims, locked = c.locked_claims](const std::string&) {
            ++*claims;
            if (*claims <= locked) {
                return vl::Result<vl::disk::Claim>(
                    vl::disk::Claim{vl::disk::ClaimState::Locked, {}});
            }
            return vl::Result<vl::disk::Claim>(vl::disk::Claim{
                vl::disk::ClaimState::Held, std::make_shared<vl::disk::DiskHold>()});
        };
        auto free = vl::disk::check_free({"/dev/sdb"}, "wipe", probe);
        if (c.refusal.empty()) {
            EXPECT_TRUE(free.has_value()) << free.error().message();
        } else {
            ASSERT_FALSE(free.has_value());
            EXPECT_EQ(free.error().message(), c.refusal);
        }
        if (c.claims > 0) {
            EXPECT_EQ(*claims, c.claims);
        } else {
            EXPECT_GT(*claims, 1);
        }
    }
}

// Paths as administrators write them resolve to the kernel's device by
// number: a link names the node it points to, a bare name is under /dev.
TEST(DiskResolve, PathsResolveToTheKernelsDevice) {
    DiskTree t;
    three_disks(t);
    t.alias("/dev/disk/by-id/nvme-S3Z9", "/dev/nvme0n1");
    t.alias("/dev/disk/by-id/ata-WD123-part2", "/dev/sdb2");
    t.not_a_block_device("/tmp/disk.img");
    auto p = t.probe();
    struct Case {
        std::string path, name;
        bool partition;
    };
    const Case found[] = {
        {"/dev/disk/by-id/nvme-S3Z9", "nvme0n1", false},
        {"/dev/disk/by-id/ata-WD123-part2", "sdb2", true},
        {"sdc", "sdc", false},
        {"/dev/nvme0n1p1", "nvme0n1p1", true},
    };
    for (const auto& c : found) {
        // resolve_block_device uses only the probe's sysfs view and its device-number function. A
        // link resolves to the node it points to, and a bare name is looked up under /dev. path
        // stays as given, node is /dev/<name>, and partition marks sdb2 and nvme0n1p1.
        auto d = vl::disk::resolve_block_device(c.path, p.sys, p.device_number);
        ASSERT_TRUE(d.has_value()) << c.path << ": " << d.error().message();
        EXPECT_EQ(d->path, c.path);
        EXPECT_EQ(d->name, c.name);
        EXPECT_EQ(d->node, "/dev/" + c.name);
        EXPECT_EQ(d->partition, c.partition) << c.path;
    }
    const std::pair<std::string, std::string> refused[] = {
        {"/dev/disk/by-id/gone", "device not found: /dev/disk/by-id/gone"},
        {"/tmp/disk.img", "/tmp/disk.img is not a block device"},
    };
    for (const auto& [path, message] : refused) {
        // Unlike check_free, these messages carry no "refusing to" prefix.
        auto d = vl::disk::resolve_block_device(path, p.sys, p.device_number);
        ASSERT_FALSE(d.has_value()) << path;
        EXPECT_EQ(d.error().message(), message);
    }
}

TEST(DiskUsage, UsesOfOtherDisksDoNotCount) {
    DiskTree t;
    three_disks(t);
    // Every kind of use is set up on sdc or nvme0n1. loop1 was bound through the text "/dev/sdb"
    // but carries sdc's number, so sdb stays free: matching is by number.
    t.mount("sdc1", "/");
    t.swap("nvme0n1p2");
    t.hold("sdc", "md0");
    t.hold("nvme0n1p1", "dm-0", "sn-X");
    t.loop_over("loop0", "sdc1");
    t.zfs("tank\t1G\n\t/dev/nvme0n1p1\t-\n");
    t.busy("/dev/sdc");
    t.locked("/dev/nvme0n1");
    t.open_by(321, "qemu", "sdc1");
    t.loop_over_deleted("loop1", "/dev/sdb", t.number_of("sdc"));
    // The verb is "partition" here; the result carries sdb's name and its number 8:16.
    auto r = vl::disk::check_free({"/dev/sdb"}, "partition", t.probe());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].path, "/dev/sdb");
    EXPECT_EQ((*r)[0].name, "sdb");
    EXPECT_EQ((*r)[0].number, makedev(8, 16));
}

// Device numbers decide, not spellings: a link to the disk is the disk, and
// a partition named on its own is checked alone.
TEST(DiskUsage, AnotherPathToTheSameDevice) {
    DiskTree t;
    three_disks(t);
    t.alias("/dev/disk/by-id/ata-WD123", "/dev/sdb");
    t.mount("sdb1", "/srv");
    // The refusal leads with the alias as given but names the mounted partition by its kernel
    // node.
    EXPECT_EQ(refusal(t, {"/dev/disk/by-id/ata-WD123"}),
              "refusing to wipe /dev/disk/by-id/ata-WD123: /dev/sdb1 is mounted at /srv");
    // The mount table names the partition through a link of its own.
    DiskTree u;
    three_disks(u);
    u.alias("/dev/disk/by-partlabel/data", "/dev/sdb2");
    // The mount table names sdb2 through a by-partlabel link, and it is still matched to sdb by
    // number.
    u.mount_by_source("sdb2", "/data");
    EXPECT_EQ(refusal(u, {"/dev/sdb"}), "refusing to wipe /dev/sdb: /dev/sdb2 is mounted at /data");

    DiskTree p;
    three_disks(p);
    p.mount("sdb2", "/srv");
    // A partition named on its own is checked alone: sdb1 is free even though its sibling sdb2 is
    // mounted.
    EXPECT_EQ(refusal(p, {"/dev/sdb1"}), "");
    EXPECT_EQ(refusal(p, {"/dev/sdb2"}),
              "refusing to wipe /dev/sdb2: /dev/sdb2 is mounted at /srv");
}

TEST(DiskUsage, DisksThatCannotBeTheOnesMeant) {
    struct Case {
        const char* note;
        std::vector<std::string> paths;
        std::string message;
    };
    // Only one message comes out per call. A repeated disk is told by its number, and the later
    // path is the one reported. A missing device gets no "refusing" prefix. Escape bytes in a path
    // become U+FFFD.
    const Case cases[] = {
        {"missing", {"/dev/sdb", "/dev/sdz"}, "device not found: /dev/sdz"},
        {"no block device",
         {"/tmp/disk.img"},
         "refusing to wipe /tmp/disk.img: not a block device"},
        {"the same disk twice",
         {"/dev/sdb", "/dev/sdc", "/dev/disk/by-id/ata-WD123"},
         "refusing to wipe /dev/disk/by-id/ata-WD123: it is /dev/sdb again — name each disk once"},
        {"a path's bytes stay printable", {"/dev/sd\x1b[2J"}, "device not found: /dev/sd\uFFFD[2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        DiskTree t;
        three_disks(t);
        t.alias("/dev/disk/by-id/ata-WD123", "/dev/sdb");
        t.not_a_block_device("/tmp/disk.img");
        EXPECT_EQ(refusal(t, c.paths), c.message);
    }
}

// Whatever cannot be read refuses the disk, naming why.
TEST(DiskUsage, ACheckThatCannotBeMadeRefuses) {
    // Each setup breaks one input and returns the cause, which must follow this shared prefix. A
    // check that cannot be made refuses the disk instead of passing it.
    const std::string prefix = "refusing to wipe /dev/sdb: cannot tell whether it is in use — ";
    struct Case {
        const char* note;
        std::function<std::string(DiskTree&)> setup; // returns the cause
    };
    const Case cases[] = {
        {"no mount table",
         [](DiskTree& t) {
             fs::remove(t.mountinfo_file());
             return "read " + t.mountinfo_file().string() +
                    ": No such file or directory (os error 2)";
         }},
        {"zpool fails while the zfs module is loaded",
         [](DiskTree& t) {
             // zpool fails with exit 1; its stderr, without the newline, is part of the cause.
             t.zfs("", 1, "The ZFS modules are not loaded.\n");
             return std::string("zpool list -H -v -P failed (exit 1): The ZFS modules are not "
                                "loaded.");
         }},
        {"zpool is missing while the zfs module is loaded",
         [](DiskTree& t) {
             t.zfs_without_zpool();
             return std::string("spawn zpool: No such file or directory (os error 2)");
         }},
        {"no sysfs entry for the device number",
         [](DiskTree& t) {
             // Without this entry, sdb's number cannot be mapped to its sysfs directory.
             fs::remove(t.root() / "sys/dev/block/8:16");
             return "resolve " + (t.root() / "sys/dev/block/8:16").string() +
                    ": No such file or directory (os error 2)";
         }},
        {"a partition's holders cannot be listed",
         [](DiskTree& t) {
             fs::remove_all(t.dir_of("sdb2") / "holders");
             return "read " + (t.dir_of("sdb2") / "holders").string() +
                    ": No such file or directory (os error 2)";
         }},
        {"a partition's number is unreadable",
         [](DiskTree& t) {
             // The dev file must hold major:minor; other text makes the check fail.
             vl::test::write_file(t.dir_of("sdb1") / "dev", "garbage\n");
             return "parse " + (t.dir_of("sdb1") / "dev").string() + ": not a device number";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        DiskTree t;
        three_disks(t);
        std::string cause = c.setup(t);
        EXPECT_EQ(refusal(t, {"/dev/sdb"}), prefix + cause);
    }
}

TEST(DiskUsage, NoSwapTableIsNoSwap) {
    DiskTree t;
    three_disks(t);
    // A missing swap table counts as no swap, unlike a missing mount table, which refuses.
    fs::remove(t.swaps_file());
    EXPECT_EQ(refusal(t, {"/dev/sdb"}), "");
}

// zpool costs a program start: it runs only while the module is loaded, and
// once for all disks.
TEST(DiskUsage, ZpoolRunsOnlyWithTheModuleAndOnce) {
    DiskTree t;
    three_disks(t);
    // This tree has no zfs set up, and zpool is never started.
    ASSERT_EQ(refusal(t, {"/dev/sdb", "/dev/sdc"}), "");
    EXPECT_TRUE(t.zpool_calls().empty());
    // Once zfs is set up, checking three disks starts zpool only once, with the arguments shown.
    t.zfs("no pools available\n");
    ASSERT_EQ(refusal(t, {"/dev/sdb", "/dev/sdc", "/dev/nvme0n1"}), "");
    EXPECT_EQ(t.zpool_calls(),
              (std::vector<std::vector<std::string>>{{"zpool", "list", "-H", "-v", "-P"}}));
}

TEST(DiskUsage, MdArraysHoldingADisk) {
    DiskTree t;
    three_disks(t);
    // dm-1 and sdc1's md125 must not appear. md126 is listed once though two partitions hold it,
    // and it comes before md127, which was added first.
    t.hold("sdb3", "md127");
    t.hold("sdb2", "md126");
    t.hold("sdb2", "dm-1");
    t.hold("sdb1", "md126");
    t.hold("sdc1", "md125");
    auto p = t.probe();
    EXPECT_EQ(vl::disk::md_arrays_holding("sdb", p), (std::vector<std::string>{"md126", "md127"}));
    EXPECT_EQ(vl::disk::md_arrays_holding("nvme0n1", p), std::vector<std::string>{});
    // An unknown disk gives an empty list, not an error.
    EXPECT_EQ(vl::disk::md_arrays_holding("sdz", p), std::vector<std::string>{});
}

TEST(DiskUsageParse, MountTable) {
    // The third field is major:minor, the fifth the mount point with its octal escapes decoded,
    // and the source is the second field after the " - " separator. "short line" and the line with
    // the bad number "x:1" are dropped, so 5 of the 7 lines remain.
    auto entries = vl::disk::parse_mountinfo(
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "36 27 8:17 / /srv/my\\040data rw shared:5 master:2 - vfat /dev/sdb1 rw\n"
        "37 27 0:45 /@home /home rw - btrfs /dev/sdc2 rw\n"
        "38 27 0:46 / /no/dash rw\n"
        "short line\n"
        "39 27 x:1 / /bad rw - ext4 /dev/x rw\n"
        "40 27 259:3 / /a\\134b\\011c rw - xfs /dev/nvme0n1p3 rw\n");
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].number, makedev(254, 0));
    EXPECT_EQ(entries[0].mount_point, "/");
    EXPECT_EQ(entries[0].source, "/dev/vda");
    EXPECT_EQ(entries[1].mount_point, "/srv/my data"); // optional fields before the dash
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    EXPECT_EQ(entries[2].number, makedev(0, 45));
    EXPECT_EQ(entries[2].source, "/dev/sdc2");
    EXPECT_EQ(entries[3].source, ""); // no dash: no source
    EXPECT_EQ(entries[4].mount_point, "/a\\b\tc");
}

TEST(DiskUsageParse, SwapTable) {
    // The header line is skipped, \040 is decoded to a space and a trailing " (deleted)" is
    // removed. Blank lines are skipped, and the last line counts without a newline.
    EXPECT_EQ(vl::disk::parse_swaps("Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                                    "/dev/sdb2                               partition\t4194300\t"
                                    "\t0\t\t-2\n"
                                    "/swap\\040file\\040(deleted)             file\t1024\t0\t-3\n"
                                    "\n"
                                    "\\040(deleted) file 1 0 -3\n" // the mark alone names nothing
                                    "/dev/dm-1 partition 1 0 -4"),
              (std::vector<std::string>{"/dev/sdb2", "/swap file", "/dev/dm-1"}));
    EXPECT_TRUE(vl::disk::parse_swaps("").empty());
}

TEST(DiskUsageParse, ZpoolDevices) {
    // A line without a leading tab starts a pool, and the pool stays current across its mirror-0,
    // logs and cache lines. Of the tab lines, only those holding a /dev path are kept, and a
    // device listed before any pool is dropped.
    auto devices = vl::disk::parse_zpool_devices("\t/dev/orphan\t-\n" // no pool yet
                                                 "rpool\t9.50G\t1.2G\n"
                                                 "\t/dev/disk/by-id/nvme-X-part3\t9.50G\t-\n"
                                                 "tank\t1G\t1M\n"
                                                 "\tmirror-0\t1G\t1M\n"
                                                 "\t/dev/vdb1\t-\t-\n"
                                                 "\t/dev/vdc1\t-\t-\n"
                                                 "\tlogs\t-\n"
                                                 "\tcache\t-\n"
                                                 "\t/dev/mapper/sn-A\t-\t-\n");
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].pool, "rpool");
    EXPECT_EQ(devices[0].path, "/dev/disk/by-id/nvme-X-part3");
    EXPECT_EQ(devices[1].pool, "tank");
    EXPECT_EQ(devices[1].path, "/dev/vdb1");
    EXPECT_EQ(devices[2].path, "/dev/vdc1");
    EXPECT_EQ(devices[3].pool, "tank"); // after the section lines of the same pool
    EXPECT_EQ(devices[3].path, "/dev/mapper/sn-A");
}

TEST(DiskUsageParse, ProcessNamesAndCommands) {
    // A pid name is a non-empty run of decimal digits with no sign. "99999999999" is refused
    // though it is all digits.
    for (const char* name : {"1", "4242", "4194304"}) {
        EXPECT_TRUE(vl::disk::is_pid_name(name)) << name;
    }
    for (const char* name : {"", "self", "thread-self", "12a", "-1", "+1", "99999999999"}) {
        EXPECT_FALSE(vl::disk::is_pid_name(name)) << name;
    }
    // parse_comm drops the trailing newline, turns an empty name into "?", and replaces an inner
    // newline with U+FFFD.
    EXPECT_EQ(vl::disk::parse_comm("qemu-system-x86\n"), "qemu-system-x86");
    EXPECT_EQ(vl::disk::parse_comm("\n"), "?");
    EXPECT_EQ(vl::disk::parse_comm("a\nb\n"), "a\uFFFDb");
}

TEST(DiskUsageParse, DeviceNumbers) {
    struct Case {
        std::string text;
        std::optional<dev_t> number;
    };
    // Exactly two unsigned decimal fields joined by a single colon. A minor of 1048575 is
    // accepted, while a major of 2^32 is refused.
    const Case cases[] = {
        {"8:16", makedev(8, 16)},       {"259:1048575", makedev(259, 1048575)},
        {"0:0", makedev(0, 0)},         {"8", std::nullopt},
        {"8:", std::nullopt},           {":16", std::nullopt},
        {"8:16:1", std::nullopt},       {"-8:16", std::nullopt},
        {"4294967296:0", std::nullopt}, // more than 32 bits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vl::disk::parse_device_number(c.text), c.number) << c.text;
    }
}

} // namespace
