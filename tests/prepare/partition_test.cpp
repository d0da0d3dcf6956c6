// The partition plan (names, layouts, refusals) and execute's exact program
// sequence: against the fake runner where only the argument vectors and the
// programs' ends matter, and against recording fake programs (PATH holding
// only them) where the start of a real program does.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <map>

#include "cli/dry_run.hpp"
#include "prepare/partition.hpp"
#include "support/disk_tree.hpp"
#include "support/env.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using vl::test::DiskTree;
using vl::test::ended;
using vl::test::FakeRunner;
using vl::test::FakesOnPath;
using vl::test::killed;
using vl::test::LogCapture;
using Argv = std::vector<std::string>;

namespace {

// A serial lookup over a fixed table; unknown devices are unresolvable.
vl::prepare::SerialOf table(std::map<std::string, std::string> serials) {
    // The map is captured by value, so the lookup stays valid after the caller's temporary map is
    // gone, and every call is a plain find with no side effects.
    return [serials](const std::string& dev) -> vl::Result<std::string> {
        auto it = serials.find(dev);
        if (it == serials.end()) {
            // An unknown device yields the SerialUnresolvable error, whose message and kind the
            // Refusals test expects plan_partitions to pass on unchanged.
            return std::unexpected(vl::Error::serial_unresolvable(dev));
        }
        return it->second;
    };
}

// A host on which every disk these tests name is a free whole disk.
const vl::disk::UsageProbe& free_host() {
    // Static, so the tree is built once per test binary and lives as long as the probe taken from
    // it; tests that change a host mid-run build their own DiskTree instead.
    static DiskTree tree;
    static const vl::disk::UsageProbe probe = [] {
        // Minors step by 16 under major 8, so each of the nine disks gets its own device number:
        // sda is 8:0, sdb 8:16, sdc 8:32 and so on.
        unsigned minor = 0;
        for (const char* name :
             {"sda", "sdb", "sdc", "sdd", "vda", "nvme0n1", "mmcblk0", "loop7", "sd\xff"}) {
            // The last name in the list holds a non-ASCII byte so that
            // DevicePathBytesReachTheProgramUnchanged has a free disk to plan against.
            tree.add_disk(name, 8, minor, 2);
            minor += 16;
        }
        return tree.probe();
    }();
    return probe;
}

// Wraps plan_partitions for tests that expect success, over the free host and a fixed serial
// table; the default array name and ESP size are the ones the expected command lines spell out.
vl::prepare::PartitionPlan must_plan(const Argv& disks, const Argv& esp_serials,
                                     std::map<std::string, std::string> serials,
                                     const std::string& array = "vorlune-esp",
                                     const std::string& size = "+512M") {
    auto p = vl::prepare::plan_partitions(disks, esp_serials, array, size,
                                          table(std::move(serials)), free_host());
    // A refusal is reported with its message but does not stop the test here.
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
    // On a refusal an empty plan comes back, so later expectations fail visibly instead of
    // touching an empty optional.
    return p.value_or(vl::prepare::PartitionPlan{});
}

// The three sgdisk layout runs of a Full disk, after its zap.
std::vector<Argv> full_runs(const std::string& dev, const std::string& shortname,
                            const std::string& size = "+512M") {
    // The zap comes first; then BIOS boot starts at 1 MiB and is 1 MiB long, the ESP starts at the
    // next free sector (start 0) with the size asked for, and the LUKS partition fills the rest
    // (0:0). Type codes EF02, EF00 and 8309 are what the real sgdisk reports as BIOS boot, EFI
    // system and Linux LUKS in the loop test.
    return {
        {"sgdisk", "--zap-all", dev},
        {"sgdisk", "--new=1:1M:+1M", "--typecode=1:EF02", "--change-name=1:bios-boot", dev},
        {"sgdisk", "--new=2:0:" + size, "--typecode=2:EF00", "--change-name=2:esp-" + shortname,
         dev},
        {"sgdisk", "--new=3:0:0", "--typecode=3:8309", "--change-name=3:crypt-" + shortname, dev},
    };
}

// A CryptOnly disk gets only the zap and one LUKS partition over the whole disk, numbered 1, so
// its crypt member is partition 1 of the device.
std::vector<Argv> crypt_only_runs(const std::string& dev, const std::string& shortname) {
    return {
        {"sgdisk", "--zap-all", dev},
        {"sgdisk", "--new=1:0:0", "--typecode=1:8309", "--change-name=1:crypt-" + shortname, dev},
    };
}

// Fakes for every program execute runs, all succeeding, alone on PATH.
FakesOnPath all_fakes() {
    // Every fake exits 0, so a real runner can start each program partition_disks uses while the
    // fakes only record the argument vectors they receive.
    return FakesOnPath{"sgdisk", "mdadm", "wipefs", "mkfs.vfat"};
}

// Expected call lists are built by concatenation in the order partition_disks issues them: every
// disk's layout runs first, then the array steps.
template <class T> void append(std::vector<T>& to, const std::vector<T>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// short_serial turns a drive serial into the suffix of the partition names: the cases below pin
// how characters are replaced and where the result is cut.
TEST(PartitionNames, ShortSerial) {
    struct Case {
        std::string serial, expected;
    };
    const Case cases[] = {
        {"WD-WX12_34.56", "WD-WX12-34-56"},                             // punctuation becomes "-"
        {"S3Z9NB0K123456", "S3Z9NB0K123456"},                           // letters and digits stay
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "ABCDEFGHIJKLMNOPQRSTUVWX"}, // cut to 24
        {"a b\tc", "a-b-c"},                                            // white space
        {"S\xc3\xa9rie", "S-rie"},                                      // one character, one "-"
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vl::prepare::short_serial(c.serial), c.expected) << c.serial;
    }
}

// The cases pin both suffix forms: a bare number after the sd and vd names, and "p" plus the
// number after nvme0n1, mmcblk0, loop3 and the by-id link, even though that link's name does not
// end in a digit.
TEST(PartitionNames, PartitionKpath) {
    struct Case {
        std::string dev;
        std::uint8_t n;
        std::string expected;
    };
    const Case cases[] = {
        {"/dev/sda", 3, "/dev/sda3"},
        {"/dev/vdb", 1, "/dev/vdb1"},
        {"/dev/nvme0n1", 2, "/dev/nvme0n1p2"},
        {"/dev/mmcblk0", 1, "/dev/mmcblk0p1"},
        {"/dev/loop3", 1, "/dev/loop3p1"},
        {"/dev/disk/by-id/nvme-Samsung_X", 3, "/dev/disk/by-id/nvme-Samsung_Xp3"}, // anywhere
        {"/dev/sdb", 255, "/dev/sdb255"},
    };
    // Partition number 255, the largest a uint8_t holds, is simply appended with no padding or
    // limit check.
    for (const auto& c : cases) {
        EXPECT_EQ(vl::prepare::partition_kpath(c.dev, c.n), c.expected) << c.dev;
    }
}

// With no ESP serials given, every disk gets the Full layout, so both disks here carry an ESP and
// the array spans both.
TEST(PartitionPlan, EveryDiskFullWithoutEspSerials) {
    auto p = must_plan({"/dev/sda", "/dev/nvme0n1"}, {},
                       {{"/dev/sda", "WD-WX12_34.56"}, {"/dev/nvme0n1", "S3Z9"}}, "boot0", "+1G");
    ASSERT_EQ(p.disks.size(), 2u);
    const auto& a = p.disks[0];
    EXPECT_EQ(a.device, "/dev/sda");
    // The raw serial is kept in the plan while the names use its shortened form.
    EXPECT_EQ(a.serial, "WD-WX12_34.56");
    EXPECT_EQ(a.crypt_name, "crypt-WD-WX12-34-56");
    EXPECT_EQ(a.bios_name, "bios-boot");
    EXPECT_EQ(a.esp_name, "esp-WD-WX12-34-56");
    EXPECT_EQ(a.layout, vl::prepare::Layout::Full);
    // On a Full disk the LUKS partition is the third one, after BIOS boot and the ESP.
    EXPECT_EQ(a.crypt_part, 3);
    EXPECT_EQ(p.disks[1].layout, vl::prepare::Layout::Full);
    EXPECT_EQ(p.esp_array, "boot0");
    EXPECT_EQ(p.esp_size, "+1G");
}

TEST(PartitionPlan, OnlyListedSerialsAreFull) {
    // "nomatch" names no disk, yet the plan is not refused because "SN-B" does; only an ESP serial
    // list matching nothing at all is refused.
    auto p = must_plan({"/dev/sda", "/dev/sdb", "/dev/sdc"}, {"SN-B", "nomatch"},
                       {{"/dev/sda", "SN-A"}, {"/dev/sdb", "SN-B"}, {"/dev/sdc", "sn-b"}});
    ASSERT_EQ(p.disks.size(), 3u);
    // A CryptOnly disk has no BIOS boot or ESP name and its LUKS partition is number 1.
    EXPECT_EQ(p.disks[0].layout, vl::prepare::Layout::CryptOnly);
    EXPECT_EQ(p.disks[0].crypt_part, 1);
    EXPECT_FALSE(p.disks[0].bios_name.has_value());
    EXPECT_FALSE(p.disks[0].esp_name.has_value());
    EXPECT_EQ(p.disks[0].crypt_name, "crypt-SN-A");
    EXPECT_EQ(p.disks[1].layout, vl::prepare::Layout::Full);
    EXPECT_EQ(p.disks[2].layout, vl::prepare::Layout::CryptOnly); // matching is case-sensitive
}

TEST(PartitionPlan, Refusals) {
    auto lookup = table({{"/dev/sda", "SN-A"}});
    struct Case {
        Argv disks, esp_serials;
        std::string array, message;
    };
    // Each case trips a different check, and the messages are compared exactly, including the list
    // of serials of the disks given that the ESP refusal shows.
    const Case cases[] = {
        // nothing to partition
        {{}, {}, "vorlune-esp", "no disks supplied to partition()"},
        // no disk gets the ESP
        {{"/dev/sda"},
         {"SN-X"},
         "vorlune-esp",
         "no boot-capable (ESP) disk in the topology — at least one data/spare disk must carry "
         "the ESP; no --esp-serial names a serial of the disks given: SN-A (/dev/sda)"},
        // the inspection's own error passes through unchanged
        {{"/dev/sda", "/dev/vda"},
         {},
         "vorlune-esp",
         "serial number not resolvable for /dev/vda; refusing to proceed"},
        // an array path that would leave /dev/md
        {{"/dev/sda"},
         {},
         "../sda",
         "invalid ESP array name \"../sda\" — it must be a plain name under /dev/md"},
        {{"/dev/sda"},
         {},
         "",
         "invalid ESP array name \"\" — it must be a plain name under /dev/md"},
    };
    for (const auto& c : cases) {
        auto p = vl::prepare::plan_partitions(c.disks, c.esp_serials, c.array, "+512M", lookup,
                                              free_host());
        ASSERT_FALSE(p.has_value()) << c.message;
        EXPECT_EQ(p.error().message(), c.message);
    }
    // The kind is checked apart from the text, so callers can tell an unresolvable serial from the
    // other refusals without parsing the message.
    auto unresolved =
        vl::prepare::plan_partitions({"/dev/vda"}, {}, "vorlune-esp", "+512M", lookup, free_host());
    ASSERT_FALSE(unresolved.has_value());
    EXPECT_EQ(unresolved.error().kind(), vl::ErrorKind::SerialUnresolvable);
}

// Every program the real run starts must be on the search path, in the dry
// run too; the refusal names each one missing.
TEST(PartitionPlan, EveryProgramOfTheRealRunIsFound) {
    struct Case {
        Argv missing;
        std::string names;
    };
    // In the second case the message names sgdisk before mkfs.vfat although the case lists them
    // the other way round: the refusal follows the fixed order sgdisk, mdadm, wipefs, mkfs.vfat.
    const Case cases[] = {
        {{"mdadm"}, "mdadm"},
        {{"mkfs.vfat", "sgdisk"}, "sgdisk, mkfs.vfat"},
        {{"wipefs"}, "wipefs"},
    };
    for (const auto& c : cases) {
        DiskTree t;
        t.add_disk("sda", 8, 0, 2);
        // The same program set is checked whatever the layout, so a single Full disk is enough to
        // see each refusal.
        for (const auto& m : c.missing) {
            t.missing_program(m);
        }
        auto p = vl::prepare::plan_partitions({"/dev/sda"}, {}, "vorlune-esp", "+512M",
                                              table({{"/dev/sda", "SN-A"}}), t.probe());
        ASSERT_FALSE(p.has_value()) << c.names;
        EXPECT_EQ(p.error().message(),
                  "refusing to partition: " + c.names +
                      " not found on the search path — the layout runs sgdisk, mdadm (the ESP is "
                      "a RAID1 array), wipefs and mkfs.vfat");
    }
}

// Every partition must fit its disk: BIOS boot, the ESP of the size asked
// for and room for the data partition; the refusal says what fits.
TEST(PartitionPlan, EveryPartitionFitsItsDisk) {
    struct Case {
        std::uint64_t bytes;
        std::string esp_size;
        Argv esp_serials;    // empty: sda is Full
        std::string message; // empty: it fits
    };
    // The expected totals add 1 MiB before BIOS boot, its 1 MiB, the ESP, 16 MiB of data and 1 MiB
    // more: for +1006M that is 1+1+1006+16+1 = 1025 MiB, one over the 1024 MiB disk, so at most
    // 1024-19 = 1005 MiB of ESP fits.
    const std::uint64_t gib = 1ull << 30;
    // "+2058240" is a sector count: 2058240 sectors of 512 bytes are 1005 MiB, the largest ESP
    // that fits. An ESP ending absolutely at sector 2048 ends at 1 MiB, before the ESP can start
    // at 2 MiB. +1P gives 2^30 MiB plus 19, which is 1073741843.
    const Case cases[] = {
        {gib,
         "+2G",
         {},
         "refusing to partition /dev/sda: the layout does not fit its 1024 MiB — BIOS boot, an "
         "ESP of +2G and at least 16 MiB for the data partition need 2067 MiB; an ESP of at "
         "most +1005M fits"},
        {gib, "+1005M", {}, ""},
        {gib,
         "+1006M",
         {},
         "refusing to partition /dev/sda: the layout does not fit its 1024 MiB — BIOS boot, an "
         "ESP of +1006M and at least 16 MiB for the data partition need 1025 MiB; an ESP of at "
         "most +1005M fits"},
        {gib, "+2058240", {}, ""}, // sectors: 1005 MiB
        {gib,
         "1G",
         {},
         "refusing to partition /dev/sda: the layout does not fit its 1024 MiB — BIOS boot, an "
         "ESP of 1G and at least 16 MiB for the data partition need 1042 MiB; an ESP of at most "
         "+1005M fits"},
        {gib,
         "2048",
         {},
         "refusing to partition /dev/sda: an ESP ending at 2048 would end before it starts at 2 "
         "MiB, after BIOS boot"},
        {18ull << 20,
         "+1M",
         {},
         "refusing to partition /dev/sda: the layout does not fit its 18 MiB — BIOS boot, an ESP "
         "of +1M and at least 16 MiB for the data partition need 20 MiB; no ESP fits on it"},
        {gib,
         "+1P",
         {},
         "refusing to partition /dev/sda: the layout does not fit its 1024 MiB — BIOS boot, an "
         "ESP of +1P and at least 16 MiB for the data partition need 1073741843 MiB; an ESP of "
         "at most +1005M fits"},
        {16ull << 20,
         "+1P",
         {"SN-B"},
         "refusing to partition /dev/sda: the layout does not fit its 16 MiB — a data partition "
         "of at least 16 MiB needs 18 MiB"},
        {18ull << 20, "+512M", {"SN-B"}, ""}, // CryptOnly: only the data partition
    };
    // The ESP size is the trace label, since most cases differ only in it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.esp_size);
        DiskTree t;
        t.add_disk("sda", 8, 0, 2);
        t.add_disk("sdb", 8, 16, 2);
        t.resize("sda", c.bytes);
        Argv disks{"/dev/sda"};
        // Naming an ESP serial brings sdb in to carry the ESP, which leaves sda CryptOnly so that
        // only its data partition has to fit: 1 MiB before it, 16 MiB and 1 MiB after make the 18
        // MiB of the last two cases.
        if (!c.esp_serials.empty()) {
            disks.push_back("/dev/sdb");
        }
        auto p = vl::prepare::plan_partitions(disks, c.esp_serials, "vorlune-esp", c.esp_size,
                                              table({{"/dev/sda", "SN-A"}, {"/dev/sdb", "SN-B"}}),
                                              t.probe());
        // An empty expected message means the plan must succeed; otherwise the refusal text must
        // match exactly.
        EXPECT_EQ(p ? "" : p.error().message(), c.message);
    }
}

TEST(PartitionPlan, EspSizes) {
    struct Case {
        std::string size;
        bool ok;
    };
    // Accepted forms are a count of sectors or of K, M, G, T or P units, with an optional leading
    // "+"; an absolute end of 0, a zero size, a size counted back from the end and anything with
    // spaces, fractions, lower-case units or an overflowing count are refused.
    const Case cases[] = {
        {"+512M", true},   // the default
        {"+1G", true},     //
        {"+2048", true},   // sectors
        {"1050623", true}, // an absolute end sector
        {"1G", true},      // an absolute end
        {"+1P", true},     //
        {"garbage", false},
        {"", false},
        {"+", false},
        {"M", false},
        {"+M", false},
        {"0", false},   // the end of the disk: no room for the LUKS partition
        {"+0M", false}, //
        {"-1G", false}, // counted back from the end of the disk
        {"++1G", false},
        {"+1.5G", false},
        {"+512MB", false},
        {"+512m", false}, // sgdisk documents upper-case units
        {"+99999999999999999999", false},
        {" +512M", false},
        {"+512M ", false},
    };
    for (const auto& c : cases) {
        // Brackets around the size make the leading and trailing space cases readable in a
        // failure.
        EXPECT_EQ(vl::prepare::is_esp_size(c.size), c.ok) << "[" << c.size << "]";
    }
}

// Everything that can be checked is checked before the plan exists, so
// nothing runs: sizes, disks named twice, disks in use.
TEST(PartitionPlan, RefusedBeforeAnythingRuns) {
    // Each case is refused by plan_partitions itself, so the counted serial lookup below lets the
    // test prove the refusal came before any serial was read.
    struct Case {
        const char* note;
        Argv disks;
        std::string size;
        std::function<void(DiskTree&)> setup;
        std::string message;
    };
    // Cases that need no extra host state use this no-op setup.
    auto none = [](DiskTree&) {};
    const Case cases[] = {
        {"a size sgdisk refuses",
         {"/dev/sda"},
         "garbage",
         none,
         "invalid ESP size \"garbage\" — give a size such as +512M (sectors, or K, M, G, T or P)"},
        {"the same name twice",
         {"/dev/sda", "/dev/sdb", "sda"},
         "+512M",
         none,
         "disk /dev/sda is named twice — name each disk once"},
        {"the same disk through a link",
         {"/dev/sda", "/dev/disk/by-id/ata-A"},
         "+512M",
         [](DiskTree& t) { t.alias("/dev/disk/by-id/ata-A", "/dev/sda"); },
         "refusing to partition /dev/disk/by-id/ata-A: it is /dev/sda again — name each disk once"},
        {"the second disk's partition is mounted",
         {"/dev/sda", "/dev/sdb"},
         "+512M",
         [](DiskTree& t) { t.mount("sdb3", "/"); },
         "refusing to partition /dev/sdb: /dev/sdb3 is mounted at /"},
        {"a missing disk", {"/dev/sda", "/dev/sdq"}, "+512M", none, "device not found: /dev/sdq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        DiskTree t;
        // Both disks are set up the same way here, so any refusal comes only from the case's own
        // setup or disk list.
        t.add_disk("sda", 8, 0, 3);
        t.add_disk("sdb", 8, 16, 3);
        c.setup(t);
        int lookups = 0;
        // Returns the device path as its serial so a plan could be built; only the number of calls
        // matters.
        auto counted = [&](const std::string& dev) -> vl::Result<std::string> {
            ++lookups;
            return dev;
        };
        auto p =
            vl::prepare::plan_partitions(c.disks, {}, "vorlune-esp", c.size, counted, t.probe());
        ASSERT_FALSE(p.has_value());
        EXPECT_EQ(p.error().message(), c.message);
        EXPECT_EQ(lookups, 0); // refused before the serials are read
    }
}

TEST(PartitionPlan, BareNamesAreDeviceNodes) {
    std::vector<std::string> asked;
    // The lookup records the path it is asked about and answers S-1, S-2 in call order.
    auto lookup = [&](const std::string& dev) -> vl::Result<std::string> {
        asked.push_back(dev);
        return std::string("S-") + std::to_string(asked.size());
    };
    auto p = vl::prepare::plan_partitions({"sda", "/dev/sdb"}, {}, "vorlune-esp", "+512M", lookup,
                                          free_host());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // The bare name "sda" is turned into /dev/sda before the serial lookup, while the plan keeps
    // "sda" as the disk's name.
    EXPECT_EQ(asked, (Argv{"/dev/sda", "/dev/sdb"}));
    EXPECT_EQ(p->disks[0].device, "/dev/sda");
    EXPECT_EQ(p->disks[0].name, "sda");
}

// Arrays that udev brings back from old member signatures on the new
// partitions are stopped; an array on another disk is left running.
TEST(PartitionExecute, StopsOnlyArraysOnItsOwnDisks) {
    DiskTree t;
    t.add_disk("sda", 8, 0, 3);
    t.add_disk("sdb", 8, 16, 3);
    t.add_disk("sdc", 8, 32, 3);
    // sdc1 belongs to md125, which must survive because sdc is not among the disks being
    // partitioned.
    t.hold("sdc1", "md125"); // an array of another disk
    auto p = vl::prepare::plan_partitions({"/dev/sda", "/dev/sdb"}, {}, "vorlune-esp", "+512M",
                                          table({{"/dev/sda", "A"}, {"/dev/sdb", "B"}}), t.probe());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // The runner changes the tree mid-run: once each ESP partition is created, its partition joins
    // md127, as when udev assembles an array from an old member signature.
    FakeRunner runner([&](const Argv& argv) {
        // The ESP partitions appear and udev assembles their old array.
        if (argv[0] == "sgdisk" && argv[1].starts_with("--new=2:")) {
            t.hold(argv.back() == "/dev/sda" ? "sda2" : "sdb2", "md127");
        }
        return ended(0);
    });
    // The probe is taken from the same tree, so partition_disks sees the holds added while the run
    // is going on.
    auto o = vl::prepare::partition_disks(*p, runner, t.probe());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    std::vector<Argv> stops;
    for (const auto& call : runner.calls()) {
        if (call[0] == "mdadm" && call[1] == "--stop") {
            stops.push_back(call);
        }
    }
    // md127 holds partitions of both disks but is stopped once, and md125 on sdc is never stopped.
    EXPECT_EQ(stops, (std::vector<Argv>{{"mdadm", "--stop", "/dev/md127"}}));
    // Stopped after the disks were laid out, before their members are cleared.
    auto calls = runner.calls();
    // The stop sits between the last layout run of the last disk and the first member clearing, so
    // an array assembled during layout is gone before mdadm and wipefs touch its partitions.
    auto at = std::find(calls.begin(), calls.end(), Argv{"mdadm", "--stop", "/dev/md127"});
    ASSERT_NE(at, calls.end());
    EXPECT_EQ(*(at - 1), (Argv{"sgdisk", "--new=3:0:0", "--typecode=3:8309",
                               "--change-name=3:crypt-B", "/dev/sdb"}));
    EXPECT_EQ(*(at + 1), (Argv{"mdadm", "--zero-superblock", "/dev/sda2"}));
}

TEST(PartitionExecute, DryRunLogsEveryCommandAndRunsNothing) {
    FakesOnPath fakes = all_fakes();
    LogCapture log;
    auto p = must_plan({"/dev/sda", "/dev/nvme0n1"}, {"SA"},
                       {{"/dev/sda", "SA"}, {"/dev/nvme0n1", "SB"}});
    // The recorder wraps the system runner, yet the fakes record no call below: in a dry run the
    // commands are only recorded.
    vl::process::PlanRecorder plan{vl::process::system_runner()};
    auto o = vl::prepare::partition_disks(p, plan, free_host());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_TRUE(fakes.bin.calls().empty());
    EXPECT_TRUE(log.lines.empty()) << "the command layer renders the plan";
    // Rendering is done by the command layer from the recorded plan, not by partition_disks while
    // it runs.
    vl::cli::log_dry_run(vl::prepare::k_partition_log_target, plan);
    // The stop step appears as one line describing the arrays to stop, not as a literal mdadm
    // command, and only the ESP member /dev/sda2 of the Full disk is cleared and joins the
    // one-member array.
    const std::vector<std::string> expected = {
        "INFO [dry-run] sgdisk --zap-all /dev/sda",
        "INFO [dry-run] sgdisk --new=1:1M:+1M --typecode=1:EF02 --change-name=1:bios-boot /dev/sda",
        "INFO [dry-run] sgdisk --new=2:0:+512M --typecode=2:EF00 --change-name=2:esp-SA /dev/sda",
        "INFO [dry-run] sgdisk --new=3:0:0 --typecode=3:8309 --change-name=3:crypt-SA /dev/sda",
        "INFO [dry-run] sgdisk --zap-all /dev/nvme0n1",
        "INFO [dry-run] sgdisk --new=1:0:0 --typecode=1:8309 --change-name=1:crypt-SB /dev/nvme0n1",
        "INFO [dry-run] mdadm --stop each md array that holds a partition of /dev/sda, "
        "/dev/nvme0n1",
        "INFO [dry-run] mdadm --zero-superblock /dev/sda2",
        "INFO [dry-run] wipefs -a /dev/sda2",
        "INFO [dry-run] mdadm --create /dev/md/vorlune-esp --level=1 --metadata=0.90 "
        "--raid-devices=1 --force --run /dev/sda2",
        "INFO [dry-run] mkfs.vfat -F32 -n VORLUNE-ESP /dev/md/vorlune-esp",
    };
    EXPECT_EQ(log.with_levels(), expected);
    EXPECT_EQ(o->disks_partitioned, (Argv{"/dev/sda", "/dev/nvme0n1"}));
    EXPECT_EQ(o->esp_members, (Argv{"/dev/sda2"}));
    EXPECT_EQ(o->crypt_members, (Argv{"/dev/sda3", "/dev/nvme0n1p1"}));
    // The outcome lists the same members as a real run would, flagged as a dry run.
    EXPECT_TRUE(o->dry_run);
}

TEST(PartitionExecute, OneDiskExactProgramSequence) {
    FakeRunner runner;
    LogCapture log;
    auto o = vl::prepare::partition_disks(
        must_plan({"/dev/sda"}, {}, {{"/dev/sda", "WD-WX12_34.56"}}), runner, free_host());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    // With one Full disk and no array holding its partitions, no mdadm --stop is issued: the
    // sgdisk runs are followed straight by the clearing steps.
    auto expected = full_runs("/dev/sda", "WD-WX12-34-56");
    append(expected, std::vector<Argv>{
                         {"mdadm", "--zero-superblock", "/dev/sda2"},
                         {"wipefs", "-a", "/dev/sda2"},
                         {"mdadm", "--create", "/dev/md/vorlune-esp", "--level=1",
                          "--metadata=0.90", "--raid-devices=1", "--force", "--run", "/dev/sda2"},
                         {"mkfs.vfat", "-F32", "-n", "VORLUNE-ESP", "/dev/md/vorlune-esp"},
                     });
    EXPECT_EQ(runner.calls(), expected);
    EXPECT_EQ(o->esp_array_path, "/dev/md/vorlune-esp");
    // The filesystem label stays VORLUNE-ESP even though the array name comes from the plan.
    EXPECT_EQ(o->vfat_label, "VORLUNE-ESP");
    // Acting runs are echoed at debug level only.
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.with_levels().front(), "DEBUG running: sgdisk --zap-all /dev/sda");
    // One debug line per acting run: the log holds exactly as many lines as there are calls.
    EXPECT_EQ(log.lines.size(), expected.size());
}

TEST(PartitionExecute, SeveralDisksMixedLayoutsSizeArrayAndNames) {
    FakeRunner runner;
    // The ESP serials name S1, S2 and S4, so mmcblk0, with S3, is the single CryptOnly disk and
    // its only partition is mmcblk0p1.
    auto p = must_plan(
        {"/dev/sda", "/dev/nvme0n1", "/dev/mmcblk0", "/dev/loop7"}, {"S1", "S2", "S4"},
        {{"/dev/sda", "S1"}, {"/dev/nvme0n1", "S2"}, {"/dev/mmcblk0", "S3"}, {"/dev/loop7", "S4"}},
        "boot0", "+1G");
    auto o = vl::prepare::partition_disks(p, runner, free_host());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    std::vector<Argv> expected;
    append(expected, full_runs("/dev/sda", "S1", "+1G"));
    append(expected, full_runs("/dev/nvme0n1", "S2", "+1G"));
    append(expected, crypt_only_runs("/dev/mmcblk0", "S3"));
    append(expected, full_runs("/dev/loop7", "S4", "+1G"));
    // Every ESP member is cleared in disk order before one array is created over all three, so
    // --raid-devices counts the Full disks only.
    append(expected, std::vector<Argv>{
                         {"mdadm", "--zero-superblock", "/dev/sda2"},
                         {"wipefs", "-a", "/dev/sda2"},
                         {"mdadm", "--zero-superblock", "/dev/nvme0n1p2"},
                         {"wipefs", "-a", "/dev/nvme0n1p2"},
                         {"mdadm", "--zero-superblock", "/dev/loop7p2"},
                         {"wipefs", "-a", "/dev/loop7p2"},
                         {"mdadm", "--create", "/dev/md/boot0", "--level=1", "--metadata=0.90",
                          "--raid-devices=3", "--force", "--run", "/dev/sda2", "/dev/nvme0n1p2",
                          "/dev/loop7p2"},
                         {"mkfs.vfat", "-F32", "-n", "VORLUNE-ESP", "/dev/md/boot0"},
                     });
    EXPECT_EQ(runner.calls(), expected);
    EXPECT_EQ(o->disks_partitioned,
              (Argv{"/dev/sda", "/dev/nvme0n1", "/dev/mmcblk0", "/dev/loop7"}));
    EXPECT_EQ(o->esp_members, (Argv{"/dev/sda2", "/dev/nvme0n1p2", "/dev/loop7p2"}));
    EXPECT_EQ(o->crypt_members,
              (Argv{"/dev/sda3", "/dev/nvme0n1p3", "/dev/mmcblk0p1", "/dev/loop7p3"}));
    EXPECT_EQ(o->esp_array_path, "/dev/md/boot0");
}

TEST(PartitionExecute, ClearingFailuresAreIgnored) {
    // wipefs fails, and mdadm fails every step but --create.
    FakeRunner runner([](const Argv& argv) {
        if (argv[0] == "wipefs") {
            return ended(1, "", "wipefs: no signature");
        }
        if (argv[0] == "mdadm" && argv[1] != "--create") {
            return ended(1, "", "nope\n");
        }
        return ended(0);
    });
    auto o = vl::prepare::partition_disks(
        must_plan({"/dev/sda", "/dev/sdb"}, {}, {{"/dev/sda", "A"}, {"/dev/sdb", "B"}}), runner,
        free_host());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    auto expected = full_runs("/dev/sda", "A");
    append(expected, full_runs("/dev/sdb", "B"));
    append(expected,
           std::vector<Argv>{
               {"mdadm", "--zero-superblock", "/dev/sda2"},
               {"wipefs", "-a", "/dev/sda2"},
               {"mdadm", "--zero-superblock", "/dev/sdb2"},
               {"wipefs", "-a", "/dev/sdb2"},
               {"mdadm", "--create", "/dev/md/vorlune-esp", "--level=1", "--metadata=0.90",
                "--raid-devices=2", "--force", "--run", "/dev/sda2", "/dev/sdb2"},
               {"mkfs.vfat", "-F32", "-n", "VORLUNE-ESP", "/dev/md/vorlune-esp"},
           });
    // The calls are the same as in a fully successful run, and the result is a success: non-zero
    // exits from zero-superblock and wipefs are not checked.
    EXPECT_EQ(runner.calls(), expected);
}

TEST(PartitionExecute, FailingSgdiskStopsAtThatDisk) {
    struct Case {
        std::string failing; // the first argument of the second disk's failing sgdisk run
        std::string line;    // that run's command line
    };
    const Case cases[] = {
        {"--zap-all", "sgdisk --zap-all /dev/sdb"},
        {"--new=2:0:+512M",
         "sgdisk --new=2:0:+512M --typecode=2:EF00 --change-name=2:esp-B /dev/sdb"},
    };
    for (const auto& c : cases) {
        FakeRunner runner([&](const Argv& argv) {
            // Only the second disk's matching run fails, so any later run on sdc would show that
            // the failure did not stop the loop.
            if (argv[1] == c.failing && argv.back() == "/dev/sdb") {
                return ended(3, " some out \n", "Problem opening /dev/sdb\n");
            }
            return ended(0);
        });
        auto p = must_plan({"/dev/sda", "/dev/sdb", "/dev/sdc"}, {},
                           {{"/dev/sda", "A"}, {"/dev/sdb", "B"}, {"/dev/sdc", "C"}});
        auto o = vl::prepare::partition_disks(p, runner, free_host());
        ASSERT_FALSE(o.has_value()) << c.failing;
        // Surrounding white space of stdout is trimmed in the message (" some out \n" becomes
        // "some out") and the exit status is quoted.
        EXPECT_EQ(o.error().message(),
                  c.line + " failed (exit 3):\nstdout: some out\nstderr: Problem opening /dev/sdb");
        const auto& calls = runner.calls();
        ASSERT_FALSE(calls.empty());
        // The failing run is the last one recorded: nothing runs after an sgdisk failure.
        EXPECT_EQ(calls.back().back(), "/dev/sdb") << c.failing;
        for (const auto& call : calls) {
            EXPECT_EQ(call[0], "sgdisk") << c.failing;       // no array step ran
            EXPECT_NE(call.back(), "/dev/sdc") << c.failing; // the later disk is untouched
        }
    }
}

TEST(PartitionExecute, ArrayCreationAndFormatFailures) {
    struct Case {
        std::string what;
        std::string program, first_arg; // the failing run
        vl::process::ProcessOutput result;
        std::string message;
        std::size_t calls;
    };
    const Case cases[] = {
        {"creating the array", "mdadm", "--create", ended(1, "", "mdadm: cannot open\n"),
         "mdadm --create /dev/md/vorlune-esp --level=1 --metadata=0.90 --raid-devices=1 --force "
         "--run /dev/sda2 failed (exit 1):\nstdout: \nstderr: mdadm: cannot open",
         4 + 2 + 1},
        {"formatting", "mkfs.vfat", "-F32", ended(2, "mkfs.fat 4.2\n", ""),
         "mkfs.vfat -F32 -n VORLUNE-ESP /dev/md/vorlune-esp failed (exit 2):\nstdout: mkfs.fat "
         "4.2\nstderr: ",
         4 + 2 + 1 + 1},
        {"a signal is reported as exit -1", "mkfs.vfat", "-F32", killed(SIGKILL),
         "mkfs.vfat -F32 -n VORLUNE-ESP /dev/md/vorlune-esp failed (exit -1):\nstdout: \nstderr: ",
         4 + 2 + 1 + 1},
    };
    for (const auto& c : cases) {
        FakeRunner runner([&](const Argv& argv) {
            // Only the run whose program and first argument match the case gets the case's result;
            // every other run exits 0.
            return argv[0] == c.program && argv[1] == c.first_arg ? c.result : ended(0);
        });
        auto o = vl::prepare::partition_disks(must_plan({"/dev/sda"}, {}, {{"/dev/sda", "A"}}),
                                              runner, free_host());
        ASSERT_FALSE(o.has_value()) << c.what;
        EXPECT_EQ(o.error().message(), c.message) << c.what;
        EXPECT_EQ(runner.calls().size(), c.calls) << c.what;
    }
}

TEST(PartitionExecute, MissingProgramNamesItWithAHint) {
    // No fakes are added yet, so the search path holds no programs at all and the very first run,
    // sgdisk, cannot be started.
    FakesOnPath fakes;
    auto o = vl::prepare::partition_disks(must_plan({"/dev/sda"}, {}, {{"/dev/sda", "A"}}),
                                          vl::process::system_runner(), free_host());
    ASSERT_FALSE(o.has_value());
    // A start failure names the program and the operating system error, with a hint to install it.
    EXPECT_EQ(o.error().message(),
              "spawn sgdisk: No such file or directory (os error 2) (is sgdisk installed?)");

    // mdadm missing: the clearing steps pass silently, creating the array fails.
    fakes.bin.add("sgdisk");
    fakes.bin.add("wipefs");
    o = vl::prepare::partition_disks(must_plan({"/dev/sda"}, {}, {{"/dev/sda", "A"}}),
                                     vl::process::system_runner(), free_host());
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(),
              "spawn mdadm: No such file or directory (os error 2) (is mdadm installed?)");
}

TEST(PartitionExecute, DevicePathBytesReachTheProgramUnchanged) {
    FakesOnPath fakes = all_fakes();
    LogCapture log;
    // This path's disk exists in the free host, so the plan succeeds and the path reaches the real
    // runner.
    std::string dev = "/dev/sd\xff";
    auto o = vl::prepare::partition_disks(must_plan({dev}, {}, {{dev, "A"}}),
                                          vl::process::system_runner(), free_host());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    // The fake program receives the path bytes exactly as given.
    EXPECT_EQ(fakes.bin.calls()[0], (Argv{"sgdisk", "--zap-all", dev}));
    // The debug log line shows the path rendered differently from the bytes passed to the program.
    EXPECT_EQ(log.with_levels()[0], "DEBUG running: sgdisk --zap-all /dev/sd\xef\xbf\xbd");
    EXPECT_EQ(o->esp_members, (Argv{dev + "2"}));
}

// After the tables are written and before mdadm touches a partition, every
// new partition node is waited for; one that does not appear stops the run,
// named. A dry run waits for nothing.
TEST(PartitionExecute, WaitsForThePartitionNodesBeforeTheArray) {
    DiskTree t;
    t.add_disk("sda", 8, 0, 2);
    t.add_disk("nvme0n1", 259, 0, 2);
    std::size_t calls_before_wait = 0;
    // Counts the runs made before the tree records any wait, which tells exactly where the wait
    // falls in the sequence.
    FakeRunner runner([&](const Argv&) -> vl::process::RunResult {
        if (t.awaited().empty()) {
            ++calls_before_wait;
        }
        return ended(0);
    });
    auto serials = table({{"/dev/sda", "SN-A"}, {"/dev/nvme0n1", "SN-N"}});
    auto plan = vl::prepare::plan_partitions({"/dev/sda", "/dev/nvme0n1"}, {"SN-A"}, "vorlune-esp",
                                             "+512M", serials, t.probe());
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    ASSERT_TRUE(vl::prepare::partition_disks(*plan, runner, t.probe()).has_value());
    // All new partitions are awaited in a single wait, the ESP and LUKS partitions of the Full
    // disk and partition 1 of the CryptOnly one, but not the BIOS boot partitions.
    EXPECT_EQ(t.awaited(), (std::vector<Argv>{{"/dev/sda2", "/dev/sda3", "/dev/nvme0n1p1"}}));
    // 4 layout runs of the Full sda plus 2 of the CryptOnly nvme0n1 come before the wait.
    EXPECT_EQ(calls_before_wait, 4u + 2u); // the sgdisk runs only
    EXPECT_EQ(runner.calls()[calls_before_wait].front(), "mdadm");

    DiskTree u;
    u.add_disk("sda", 8, 0, 2);
    // A node that never appears makes the wait fail.
    u.never_appears("/dev/sda2");
    FakeRunner acting;
    auto p2 =
        vl::prepare::plan_partitions({"/dev/sda"}, {}, "vorlune-esp", "+512M", serials, u.probe());
    ASSERT_TRUE(p2.has_value()) << p2.error().message();
    auto o = vl::prepare::partition_disks(*p2, acting, u.probe());
    // The run stops at the wait, with the missing node named in the message, before any mdadm,
    // wipefs or mkfs.vfat run.
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(), "partition node /dev/sda2 did not appear within 5 seconds of "
                                   "writing the partition table");
    for (const auto& call : acting.calls()) {
        EXPECT_EQ(call.front(), "sgdisk"); // no mdadm, wipefs or mkfs.vfat
    }

    DiskTree w;
    w.add_disk("sda", 8, 0, 2);
    vl::process::PlanRecorder plan_only{vl::process::system_runner()};
    auto p3 =
        vl::prepare::plan_partitions({"/dev/sda"}, {}, "vorlune-esp", "+512M", serials, w.probe());
    ASSERT_TRUE(p3.has_value());
    // A dry run records the commands but waits for no node.
    ASSERT_TRUE(vl::prepare::partition_disks(*p3, plan_only, w.probe()).has_value());
    EXPECT_TRUE(w.awaited().empty());
}

// A link names the disk it points to: sgdisk opens that node, partition names
// come from it, the outcome lists the path as given.
TEST(PartitionExecute, ALinkIsTheDiskItPointsTo) {
    DiskTree t;
    // A disk with no partitions is enough here, since the link only has to resolve to it.
    t.add_disk("nvme0n1", 259, 0, 0);
    t.alias("/dev/disk/by-id/nvme-S3Z9", "/dev/nvme0n1");
    FakeRunner runner;
    auto plan =
        vl::prepare::plan_partitions({"/dev/disk/by-id/nvme-S3Z9"}, {}, "vorlune-esp", "+512M",
                                     table({{"/dev/disk/by-id/nvme-S3Z9", "S3Z9"}}), t.probe());
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    auto o = vl::prepare::partition_disks(*plan, runner, t.probe());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    auto expected = full_runs("/dev/nvme0n1", "S3Z9");
    // The layout runs and partition names use the resolved node, so the partitions get the "p"
    // suffix of nvme0n1.
    EXPECT_EQ(std::vector<Argv>(runner.calls().begin(), runner.calls().begin() + 4), expected);
    // The outcome lists the disk by the path as given, while its members are the resolved node's
    // partitions.
    EXPECT_EQ(o->disks_partitioned, (Argv{"/dev/disk/by-id/nvme-S3Z9"}));
    EXPECT_EQ(o->esp_members, (Argv{"/dev/nvme0n1p2"}));
    EXPECT_EQ(o->crypt_members, (Argv{"/dev/nvme0n1p3"}));
}

// A disk is checked again just before its tables are written.
TEST(PartitionExecute, EachDiskIsCheckedAgainBeforeItsTables) {
    DiskTree t;
    t.add_disk("sda", 8, 0, 2);
    t.add_disk("sdb", 8, 16, 2);
    FakeRunner runner([&](const Argv& argv) -> vl::process::RunResult {
        // When sda's third layout run happens, sdb is opened by another process, after planning
        // already passed it as free.
        if (argv.back() == "/dev/sda" && argv[1].starts_with("--new=3")) {
            t.open_by(555, "qemu-kvm", "sdb");
        }
        return ended(0);
    });
    auto plan = vl::prepare::plan_partitions({"/dev/sda", "/dev/sdb"}, {}, "vorlune-esp", "+512M",
                                             table({{"/dev/sda", "SN-A"}, {"/dev/sdb", "SN-B"}}),
                                             t.probe());
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    auto o = vl::prepare::partition_disks(*plan, runner, t.probe());
    ASSERT_FALSE(o.has_value());
    // The check repeated just before sdb's zap refuses it, naming the process id and command.
    EXPECT_EQ(o.error().message(),
              "refusing to partition /dev/sdb: /dev/sdb is open in process 555 (qemu-kvm)");
    // Only sda's 4 layout runs happened; nothing touched sdb.
    EXPECT_EQ(runner.calls().size(), 4u);
}

TEST(PartitionOutcome, JsonAndText) {
    // Fields in declaration order: disks partitioned, ESP array path, ESP members, crypt members,
    // VFAT label, dry-run flag.
    vl::prepare::PartitionOutcome o{
        {"/dev/sda", "/dev/nvme0n1"},    "/dev/md/vorlune-esp", {"/dev/sda2", "/dev/nvme0n1p2"},
        {"/dev/sda3", "/dev/nvme0n1p3"}, "VORLUNE-ESP",         true};
    // The JSON keys keep the field order, and dry_run is a JSON boolean.
    EXPECT_EQ(
        vl::prepare::to_json(o).dump(),
        R"({"disks_partitioned":["/dev/sda","/dev/nvme0n1"],"esp_array_path":"/dev/md/vorlune-esp",)"
        R"("esp_members":["/dev/sda2","/dev/nvme0n1p2"],"crypt_members":["/dev/sda3","/dev/nvme0n1p3"],)"
        R"("vfat_label":"VORLUNE-ESP","dry_run":true})");
    EXPECT_EQ(vl::prepare::render_text(o),
              "partitioned 2 disk(s)\n"
              "  /dev/sda\n"
              "  /dev/nvme0n1\n"
              "ESP array: /dev/md/vorlune-esp (members: /dev/sda2, /dev/nvme0n1p2)\n"
              "VFAT label: VORLUNE-ESP\n"
              "crypt partitions: /dev/sda3, /dev/nvme0n1p3\n"
              "(dry-run; no commands executed)\n");
    // Clearing the crypt members and the dry-run flag drops their lines from the text.
    o.dry_run = false;
    o.crypt_members.clear();
    o.disks_partitioned = {"/dev/sd\xff"};
    // Text rendering renders the non-ASCII path byte differently from its raw form, as the debug
    // log of a run does.
    EXPECT_EQ(vl::prepare::render_text(o),
              "partitioned 1 disk(s)\n"
              "  /dev/sd\xef\xbf\xbd\n"
              "ESP array: /dev/md/vorlune-esp (members: /dev/sda2, /dev/nvme0n1p2)\n"
              "VFAT label: VORLUNE-ESP\n");
}

} // namespace
