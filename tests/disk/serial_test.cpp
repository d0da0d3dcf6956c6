/*
 * Checks how a disk's serial is found: raw answers are trimmed and blank ones dropped, five
 * lookups (udev short, udev long, sysfs, lsblk, smartctl) are asked in that order until one
 * answers, and a partition with no answer of its own falls back to its parent disk, found through
 * the block class links. FakeSources records each lookup it is asked as "lookup:device", so tests
 * can count the lookups and check their order. SysSources is tested against temp trees, fake
 * programs on PATH and the real machine. Its udev snapshot is compared with fresh libudev walks
 * (walk_for, enumerated_names), and the process-wide udev counters show that the block subsystem
 * is walked at most once. Tests over real devices skip when the machine shows none.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <libudev.h>

#include "disk/fake_sources.hpp"
#include "disk/serial.hpp"
#include "disk/udev.hpp"
#include "disk/udev_testing.hpp"
#include "support/env.hpp"
#include "support/support.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::disk {
namespace {

namespace fs = std::filesystem;
using test::FakeSources;
using vl::test::FakeBin;
using vl::test::FakesOnPath;
using vl::test::TempDir;
using vl::test::write_file;

// clean maps nullopt, the empty string and all-white-space text to nullopt, and trims only the two
// ends.
TEST(Serial, CleanTrimsAndDropsEmpty) {
    EXPECT_EQ(clean(std::nullopt), std::nullopt);
    EXPECT_EQ(clean(std::string("")), std::nullopt);
    EXPECT_EQ(clean(std::string(" \t\n ")), std::nullopt);
    EXPECT_EQ(clean(std::string("  S3Z9NB0K  \n")), "S3Z9NB0K");
    EXPECT_EQ(clean(std::string("A B")), "A B"); // inner space kept
}

// Only one lookup answers in each case, so the number asked equals that lookup's place in the
// chain (1 to 5): each earlier lookup was asked and found nothing, and no later one was asked.
TEST(Serial, ChainAsksInOrderAndStopsAtFirstAnswer) {
    struct Case {
        const char* answering; // the only lookup that answers
        SerialSource source;
        std::size_t asked; // lookups asked before stopping
    };
    const Case cases[] = {
        {"udev_short", SerialSource::UdevShort, 1}, {"udev_long", SerialSource::UdevLong, 2},
        {"sysfs", SerialSource::Sysfs, 3},          {"lsblk", SerialSource::Lsblk, 4},
        {"smartctl", SerialSource::Smartctl, 5},
    };
    for (const auto& c : cases) {
        // A fresh FakeSources for each case, so asked() counts only this one resolve.
        FakeSources f;
        f.set(c.answering, "sda", "SER-1");
        // resolve_chain asks only the named device and never falls back to a parent disk.
        auto s = resolve_chain(f, "sda");
        ASSERT_TRUE(s) << c.answering;
        EXPECT_EQ(s->value, "SER-1");
        EXPECT_EQ(s->source, c.source);
        EXPECT_EQ(f.asked().size(), c.asked) << c.answering;
    }
}

TEST(Serial, EarlierLookupWinsAndBlankAnswersAreSkipped) {
    // Both udev answers are blank after trimming and are skipped. sysfs answers first, so lsblk's
    // "LATER" is never reached.
    FakeSources f;
    f.set("udev_short", "sda", "   ") // blank: no answer
        .set("udev_long", "sda", "")  // empty: no answer
        .set("sysfs", "sda", " WD-WCC4E1234567\n")
        .set("lsblk", "sda", "LATER");
    auto s = resolve(f, "sda");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value, "WD-WCC4E1234567");
    EXPECT_EQ(s->source, SerialSource::Sysfs);
}

TEST(Serial, UdevShortIsTrimmed) {
    FakeSources f;
    f.set("udev_short", "sda", "  S4EWNX0R123456A  ");
    auto s = resolve(f, "sda");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value, "S4EWNX0R123456A");
    // The JSON holds the value, then the source, spelled as the lookup's key name.
    EXPECT_EQ(to_json(*s).dump(), R"({"value":"S4EWNX0R123456A","source":"udev_short"})");
}

TEST(Serial, NothingAnywhereIsNothing) {
    FakeSources f;
    // With no answer anywhere, resolve returns nullopt after each of the five lookups has been
    // asked once.
    EXPECT_EQ(resolve(f, "sdz"), std::nullopt);
    EXPECT_EQ(f.asked().size(), 5u); // not a partition: no second round
}

// A block class directory with sda/sda1 and nvme0n1/nvme0n1p2 as the kernel lays them out.
void make_class_tree(const fs::path& root) {
    // As the kernel lays it out: a partition is a subdirectory of its disk's directory and holds a
    // "partition" file, and class/block holds symlinks to both. The parent is therefore the
    // directory above the partition link's target.
    fs::path devices = root / "devices/pci0000:00/block";
    // sda gets a size file only so that its directory exists without a partition file. nvme0n1's
    // directory comes into being through its partition's path.
    write_file(devices / "sda/size", "1\n");
    write_file(devices / "sda/sda1/partition", "1\n");
    write_file(devices / "nvme0n1/nvme0n1p2/partition", "2\n");
    fs::create_directories(root / "class/block");
    fs::create_directory_symlink(devices / "sda", root / "class/block/sda");
    fs::create_directory_symlink(devices / "sda/sda1", root / "class/block/sda1");
    fs::create_directory_symlink(devices / "nvme0n1/nvme0n1p2", root / "class/block/nvme0n1p2");
}

// A leading "/dev/" is removed before the lookup. sda gives nullopt because it has no partition
// file, even though its link exists.
TEST(Serial, ParentDiskFollowsTheClassLink) {
    TempDir t;
    make_class_tree(t.path());
    std::string cls = (t / "class/block").string();
    EXPECT_EQ(parent_disk("sda1", cls), "sda");
    EXPECT_EQ(parent_disk("/dev/sda1", cls), "sda");
    EXPECT_EQ(parent_disk("nvme0n1p2", cls), "nvme0n1");
    EXPECT_EQ(parent_disk("sda", cls), std::nullopt);  // a whole disk has no partition file
    EXPECT_EQ(parent_disk("sdq9", cls), std::nullopt); // unknown name
    // "/dev/" leaves an empty name, which matches no link.
    EXPECT_EQ(parent_disk("/dev/", cls), std::nullopt);
}

// sda1 asks all five lookups and gets nothing, then sda is asked. lsblk is fourth in the chain, so
// 5 + 4 = 9 lookups, and index 5 is the parent's first lookup.
TEST(Serial, PartitionFallsBackToItsDisk) {
    TempDir t;
    make_class_tree(t.path());
    std::string cls = (t / "class/block").string();
    FakeSources f;
    f.set("lsblk", "sda", "ZA1234");
    auto s = resolve(f, "sda1", cls);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value, "ZA1234");
    EXPECT_EQ(s->source, SerialSource::Lsblk); // the lookup that answered for the parent
    ASSERT_EQ(f.asked().size(), 9u);           // five for sda1, then four for sda
    EXPECT_EQ(f.asked()[5], "udev_short:sda");
}

// sda1's smartctl answer is the last in its own chain, yet it still beats the parent's first
// lookup, because the parent is asked only when the partition gets no answer at all.
TEST(Serial, PartitionOwnAnswerWins) {
    TempDir t;
    make_class_tree(t.path());
    FakeSources f;
    f.set("smartctl", "sda1", "OWN").set("udev_short", "sda", "PARENT");
    auto s = resolve(f, "sda1", (t / "class/block").string());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->value, "OWN");
}

// A bare name gets "/dev/" in front. Both paths shown are returned unchanged, even the one outside
// /dev.
TEST(Serial, DeviceNodeRule) {
    EXPECT_EQ(device_node("sda"), "/dev/sda");
    EXPECT_EQ(device_node("/dev/sda"), "/dev/sda");
    EXPECT_EQ(device_node("/tmp/x"), "/tmp/x");
}

// The temp directory stands for the sysfs block directory. For each device the lookup tries
// <name>/serial, then <name>/device/serial, then <name>/device/wwid, and takes the first non-blank
// text, trimmed. vdb shows that serial wins over wwid.
TEST(Serial, SysfsFilesInOrder) {
    TempDir t;
    std::string root = t.path().string();
    write_file(t / "vda/serial", "");           // empty: next file
    write_file(t / "vda/device/serial", " \n"); // blank: next file
    write_file(t / "vda/device/wwid", "  naa.5000c500a1b2c3d4\n");
    write_file(t / "vdb/serial", "BHYVE-1234 \n");
    write_file(t / "vdb/device/wwid", "not this");
    SysSources s(vl::process::system_runner(), root);
    EXPECT_EQ(s.sysfs("vda"), "naa.5000c500a1b2c3d4");
    EXPECT_EQ(s.sysfs("/dev/vdb"), "BHYVE-1234");
    EXPECT_EQ(s.sysfs("/dev//dev/vdb"), "BHYVE-1234");  // every leading "/dev/" goes
    EXPECT_EQ(s.sysfs("/elsewhere/vdb"), "BHYVE-1234"); // then only the last component counts
    // Nothing is left after "/dev/", so there is no name to look up.
    EXPECT_EQ(s.sysfs("/dev/"), std::nullopt);
    // vdc has no directory at all.
    EXPECT_EQ(s.sysfs("vdc"), std::nullopt);
}

TEST(Serial, SysfsAnswerResolvesWithSourceSysfs) {
    TempDir t;
    write_file(t / "vda/serial", "1746631367508415");
    // The udev lookups are overridden to give nothing, so the build machine's real udev cannot
    // answer for vda before sysfs does.
    struct NoUdev : SysSources {
        using SysSources::SysSources;
        std::optional<std::string> udev_short(const std::string&) const override { return {}; }
        std::optional<std::string> udev_long(const std::string&) const override { return {}; }
    } s(vl::process::system_runner(), t.path().string());
    auto r = resolve_chain(s, "vda");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, "1746631367508415");
    EXPECT_EQ(r->source, SerialSource::Sysfs);
}

TEST(Serial, LsblkLookupRunsTheProgram) {
    // FakesOnPath puts a directory of fake programs on PATH. FakeBin records the argv of each
    // call.
    FakesOnPath fakes;
    FakeBin& bin = fakes.bin;
    bin.add("lsblk", "  WD-123 \n");
    SysSources s(vl::process::system_runner());
    EXPECT_EQ(s.lsblk("sdb"), "WD-123");
    // A bare name and a /dev path reach lsblk as the same node. -d leaves out child devices, -n
    // drops the header and -o SERIAL prints only that column.
    EXPECT_EQ(s.lsblk("/dev/sdc"), "WD-123");
    auto calls = bin.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"lsblk", "-dno", "SERIAL", "/dev/sdb"}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"lsblk", "-dno", "SERIAL", "/dev/sdc"}));
}

TEST(Serial, LsblkFailureOrBlankIsNoAnswer) {
    FakesOnPath fakes;
    FakeBin& bin = fakes.bin;
    // A nonzero exit discards whatever was printed.
    bin.add("lsblk", "PRINTED-ANYWAY\n", 1); // exit 1: output ignored
    SysSources s(vl::process::system_runner());
    EXPECT_EQ(s.lsblk("sdb"), std::nullopt);
    // The second fake exits 0 but prints only white space, which is also no answer.
    bin.add("lsblk", "   \n", 0);
    EXPECT_EQ(s.lsblk("sdb"), std::nullopt);
}

TEST(Serial, MissingProgramsAreNoAnswer) {
    // No fake programs: lsblk and smartctl cannot be started, and each lookup gives nullopt
    // instead of an error.
    FakesOnPath fakes; // no fakes at all
    SysSources s(vl::process::system_runner());
    EXPECT_EQ(s.lsblk("sdb"), std::nullopt);
    EXPECT_EQ(s.smartctl("sdb"), std::nullopt);
}

TEST(Serial, SmartctlLookupReadsTheSerialLine) {
    FakesOnPath fakes;
    FakeBin& bin = fakes.bin;
    // The output has CRLF line ends. The first Serial Number line has nothing after its prefix and
    // is passed over, the next is trimmed of spaces and of the carriage return, and the later one
    // is ignored.
    bin.add("smartctl",
            "smartctl 7.3\r\n"
            "=== START OF INFORMATION SECTION ===\r\n"
            "Serial Number:    \r\n" // nothing after the prefix: passed over
            "Device Model:     ST4000VN008\r\n"
            "Serial Number:    ZGY5ABCD  \r\n"
            "Serial Number:    LATER\r\n",
            4); // exit status is not examined
    SysSources s(vl::process::system_runner());
    EXPECT_EQ(s.smartctl("sdb"), "ZGY5ABCD");
    EXPECT_EQ(bin.calls().at(0), (std::vector<std::string>{"smartctl", "-i", "/dev/sdb"}));
}

// A line counts only when it begins with exactly "Serial Number:", in that case. The rest of the
// line is trimmed (a tab included), and a last line without a newline still counts.
TEST(Serial, SmartctlParser) {
    struct Case {
        const char* output;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"Serial Number: A1", "A1"},            // last line without newline
        {" Serial Number: A1\n", std::nullopt}, // must begin the line
        {"serial number: A1\n", std::nullopt},  // exact case
        {"Serial Number:\nSerial Number:\tB2\n", "B2"},
        {"LU WWN Device Id: 5 000c50 0a1b2c3d4\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_smartctl_serial(c.output), c.expected) << c.output;
    }
}

TEST(Serial, ResolveThroughProgramsWhenEverythingElseIsSilent) {
    FakesOnPath fakes;
    FakeBin& bin = fakes.bin;
    // lsblk exits 0 with empty output, so the chain goes on to smartctl.
    bin.add("lsblk", "", 0);
    bin.add("smartctl", "Serial Number: SMART-9\n", 0);
    // The sysfs root is a path with no device entries, so sysfs gives nothing.
    SysSources s(vl::process::system_runner(), (fakes.dir / "empty-block").string());
    // A name no udev device has, so only the programs can answer.
    auto r = resolve_chain(s, "vl-test-nonexistent-disk");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value, "SMART-9");
    EXPECT_EQ(r->source, SerialSource::Smartctl);
}

// The counters belong to the whole process, so udev lookups made by earlier tests count too.
// However many misses are looked up, the block subsystem must have been enumerated exactly once.
TEST(Serial, UdevIsEnumeratedOncePerProcess) {
    // Nodes that no device holds by its own name: only a walk could find them.
    SysSources s(vl::process::system_runner());
    for (int i = 0; i < 3; ++i) {
        (void)s.udev_short("vl-test-missing-disk");
        (void)s.udev_long("/dev/mapper/vl-test-missing");
        (void)udev_property("/dev/disk/by-id/vl-test-missing", "ID_MODEL");
    }
    EXPECT_EQ(udev_enumerations(), 1);
    // The walk was complete the first time: asking again creates nothing.
    int created = udev_devices_created();
    (void)udev_property("vl-test-missing-disk", "ID_MODEL");
    EXPECT_EQ(udev_devices_created(), created);
}

// The property as a fresh walk of the block subsystem finds it, without any snapshot.
std::optional<std::string> walk_for(const std::string& node, const char* property) {
    // A reference walk that needs no snapshot. It creates a new context, enumerates the block
    // subsystem, creates each device, compares its devnode with node as plain text and reads the
    // property from the first match. It returns nullopt when nothing matches or the property is
    // absent.
    udev* u = udev_new();
    if (u == nullptr) {
        return std::nullopt;
    }
    udev_enumerate* en = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(en, "block");
    udev_enumerate_scan_devices(en);
    std::optional<std::string> found;
    for (udev_list_entry* e = udev_enumerate_get_list_entry(en); e;
         e = udev_list_entry_get_next(e)) {
        udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(e));
        if (d == nullptr) {
            continue;
        }
        const char* n = udev_device_get_devnode(d);
        // An exact string comparison with no path normalization. UdevAnswersOnlyTheExactNode
        // depends on this.
        bool match = n != nullptr && node == n;
        if (match) {
            if (const char* v = udev_device_get_property_value(d, property)) {
                found = v;
            }
        }
        // The device is released before the loop may break, so the matching device is released
        // too.
        udev_device_unref(d);
        if (match) {
            break;
        }
    }
    // The enumeration and the context are released on every path that gets past udev_new.
    udev_enumerate_unref(en);
    udev_unref(u);
    return found;
}

// Each device is asked in the forms the lookups accept: a bare name for udev_short and
// udev_property, a /dev path for udev_long. Each answer must equal a fresh walk's answer for
// /dev/<name>.
TEST(Serial, UdevSnapshotAgreesWithAFreshWalk) {
    SysSources s(vl::process::system_runner());
    int checked = 0;
    std::error_code ec;
    // The error_code overload makes a missing /sys/block an empty loop instead of an exception,
    // which then leads to the skip.
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        std::string name = e.path().filename().string();
        EXPECT_EQ(s.udev_short(name), walk_for("/dev/" + name, "ID_SERIAL_SHORT")) << name;
        EXPECT_EQ(s.udev_long("/dev/" + name), walk_for("/dev/" + name, "ID_SERIAL")) << name;
        EXPECT_EQ(udev_property(name, "DEVTYPE"), walk_for("/dev/" + name, "DEVTYPE")) << name;
        ++checked;
    }
    if (checked == 0) {
        GTEST_SKIP() << "no block devices visible";
    }
}

// The names of the block subsystem's devices in the order libudev enumerates them.
std::vector<std::string> enumerated_names() {
    std::vector<std::string> names;
    udev* u = udev_new();
    if (u == nullptr) {
        return names;
    }
    udev_enumerate* en = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(en, "block");
    udev_enumerate_scan_devices(en);
    for (udev_list_entry* e = udev_enumerate_get_list_entry(en); e;
         e = udev_list_entry_get_next(e)) {
        // The last component of a syspath is the kernel's device name.
        names.push_back(fs::path(udev_list_entry_get_name(e)).filename().string());
    }
    udev_enumerate_unref(en);
    udev_unref(u);
    return names;
}

TEST(Serial, UdevLooksADeviceUpByItsNameAlone) {
    // The device enumerated last: a walk would create every device before it.
    auto names = enumerated_names();
    if (names.empty()) {
        GTEST_SKIP() << "no block devices visible";
    }
    // The device enumerated last is the most expensive one for a walk to reach, so reaching it
    // without a walk shows a direct lookup by name.
    const std::string& last = names.back();
    // The counters are taken before the lookups, so only the lookups made here are measured.
    int enumerations = udev_enumerations();
    int created = udev_devices_created();
    EXPECT_EQ(udev_property(last, "DEVNAME"), walk_for("/dev/" + last, "DEVNAME"));
    EXPECT_EQ(udev_property("/dev/" + last, "DEVTYPE"), walk_for("/dev/" + last, "DEVTYPE"));
    EXPECT_EQ(udev_enumerations(), enumerations) << "the block subsystem was enumerated";
    // One device for the name (none when an earlier test of this process made it).
    EXPECT_LE(udev_devices_created() - created, 1) << "of " << names.size() << " block devices";
}

TEST(Serial, UdevAnswersOnlyTheExactNode) {
    // Other spellings of a real node: the device's own node never equals them,
    // so the answer is what a walk gives for that text (nothing).
    auto names = enumerated_names();
    if (names.empty()) {
        GTEST_SKIP() << "no block devices visible";
    }
    const std::string& name = names.front();
    const std::string spellings[] = {
        "/dev//" + name,        // doubled slash
        "/dev/./" + name,       // dot component
        "/dev/disk/../" + name, // dot-dot component
        "/dev/" + name + "/",   // trailing slash
        "/sys/block/" + name,   // sysfs directory, not a node
        "/dev/" + name + "!x",  // the kernel's "/" stand-in
        "/dev/..",              // no device name at all
    };
    for (const auto& node : spellings) {
        EXPECT_EQ(udev_property(node, "DEVNAME"), walk_for(node, "DEVNAME")) << node;
        EXPECT_EQ(udev_property(node, "DEVNAME"), std::nullopt) << node;
    }
    // The plain name still resolves, so the nullopt answers above do not come from udev being
    // unavailable.
    EXPECT_EQ(udev_property(name, "DEVNAME"), walk_for("/dev/" + name, "DEVNAME"));
}

// Compares SysSources::sysfs with the trimmed /sys/block/<name>/serial read directly. Devices
// without a non-blank serial file are skipped, since sysfs would go on to other files for them.
TEST(Serial, SysfsSerialOfRealDisks) {
    SysSources s(vl::process::system_runner());
    int checked = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        std::string name = e.path().filename().string();
        auto content = read_file(e.path().string() + "/serial");
        // read_file gives nullopt when the file is missing.
        if (!content || text::trim(*content).empty()) {
            continue;
        }
        EXPECT_EQ(s.sysfs(name), std::string(text::trim(*content))) << name;
        EXPECT_EQ(s.sysfs("/dev/" + name), s.sysfs(name));
        ++checked;
    }
    if (checked == 0) {
        GTEST_SKIP() << "no block device with a serial file on this machine";
    }
}

TEST(Serial, RealPartitionParent) {
    std::error_code ec;
    // Takes the first class entry that has a partition file and checks that the parent found for
    // it (through the default class directory) holds that partition as a subdirectory. The test
    // returns after that one.
    for (const auto& e : fs::directory_iterator("/sys/class/block", ec)) {
        std::string name = e.path().filename().string();
        if (fs::exists(e.path() / "partition")) {
            auto parent = parent_disk(name);
            ASSERT_TRUE(parent) << name;
            EXPECT_TRUE(fs::exists("/sys/block/" + *parent + "/" + name)) << name;
            return;
        }
    }
    GTEST_SKIP() << "no partitions on this machine";
}

} // namespace
} // namespace vl::disk
