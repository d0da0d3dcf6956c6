/*
 * Exercises block-device discovery against a throwaway directory tree shaped like the kernel's
 * block directory, with serial lookups answered by FakeSources. SysSource lists candidate names
 * and reads per-disk attributes from that tree. probe_with joins those attributes with a serial
 * from the lookups into a Disk record. list_with runs the probe over every candidate, keeps disks
 * in name order and logs a warning for each one it skips. The record is then checked in its text
 * and JSON forms, and info is checked for how it refuses device paths.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "disk/discovery.hpp"
#include "disk/fake_sources.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace vl::disk {
namespace {

namespace fs = std::filesystem;
using test::FakeSources;
using vl::test::LogCapture;
using vl::test::TempDir;
using vl::test::write_file;

// A block directory laid out like the kernel's, with the cases discovery must tell apart.
class BlockTree : public ::testing::Test {
  protected:
    // Sizes are written in 512-byte sectors, and the expected byte counts in Attributes are these
    // values times 512. Names are created out of alphabetical order, so the tests show that
    // results come back sorted.
    void SetUp() override {
        fs::path r = root();
        // Never disks, whatever entries they have.
        for (const char* name : {"loop0", "ram0", "dm-0", "md127", "md0", "mdfoo"}) {
            // Each of these gets a device directory and a size, so only its name can exclude it.
            // mdfoo shows that any md prefix is refused, not just md followed by digits.
            disk(name, "8\n");
        }
        write_file(r / "zram0/size", "8\n"); // no device entry: a virtual device
        // nbd0 likewise has no device entry and is never listed.
        write_file(r / "nbd0/size", "0\n");

        // SATA disk behind the SCSI layer: the 500 GB case.
        disk("sda", "976773168\n");
        write_file(r / "sda/queue/rotational", "1\n");
        // The vendor is padded with spaces, and attrs returns it trimmed, as "ATA".
        write_file(r / "sda/device/vendor", "ATA     \n");
        write_file(r / "sda/device/model", "WDC WD5000AAKX-00ERMA0\n");
        // This relative link resolves outside the temporary tree, to nothing. sdb below still
        // comes out sata in Attributes with such a link and no model, so the link's target path,
        // not what it resolves to, marks the SCSI bus.
        fs::create_directory_symlink("../../../bus/scsi", r / "sda/device/subsystem");

        // `device` as a symbolic link to a real directory, SCSI without a model file.
        write_file(r / "targets/sdb-dev/.keep", "");
        // sdb is written by hand instead of through disk(), so that its device entry can be a link
        // rather than a directory.
        write_file(r / "sdb/size", "2048\n");
        fs::create_directory_symlink(r / "targets/sdb-dev", r / "sdb/device");
        fs::create_directory_symlink("../../../../bus/scsi", r / "targets/sdb-dev/subsystem");

        // A dangling `device` link does not count.
        write_file(r / "sdc/size", "2048\n");
        fs::create_directory_symlink(r / "targets/missing", r / "sdc/device");

        // Model but no SCSI link: still sata.
        disk("sdd", "4096\n");
        write_file(r / "sdd/device/model", "Storage Thing\n");
        fs::create_directory_symlink("../../../bus/usb", r / "sdd/device/subsystem");

        // Neither link nor model: other.
        disk("mmcblk0", "4096\n");

        // nvme and virtio are kept even without a `device` entry.
        write_file(r / "nvme0n1/size", "1953525168\n");
        // Zero reads as not rotational, while sda's 1 reads as rotational.
        write_file(r / "nvme0n1/queue/rotational", "0\n");
        write_file(r / "nvme0n1/device/model", "Samsung SSD 980 PRO 1TB\n");
        // vda has neither a device directory nor a model file, so its model comes from the virtio
        // default "Virtio Block Device".
        write_file(r / "vda/size", "536870912\n");

        // sr0 passes the name filter and is listed. list_with drops it later only because no
        // serial resolves.
        disk("sr0", "2097151\n");
    }

    // Creates the device directory that makes a name count as having a device entry, then writes
    // the size in sectors. create_directories also makes the name's own directory, so write_file
    // has a parent.
    void disk(const std::string& name, const std::string& size) {
        fs::create_directories(root() / name / "device");
        write_file(root() / name / "size", size);
    }

    // Every path of the tree lives under the per-test temporary directory.
    fs::path root() const { return m_tmp.path() / "block"; }

    // Each call builds a new SysSource over the same tree, so tests can change files between calls
    // and see the change. The default FakeSources answers no lookup, and m_fake keeps a handle to
    // whichever fake was passed last.
    SysSource source(std::shared_ptr<FakeSources> f = std::make_shared<FakeSources>()) {
        m_fake = f;
        return SysSource(root().string(), f);
    }

    TempDir m_tmp;
    std::shared_ptr<FakeSources> m_fake;
};

// Only seven names survive, sorted. loop, ram, dm-, md, zram0, nbd0 and sdc are filtered out,
// either by name or for lacking a usable device entry.
TEST_F(BlockTree, CandidateNames) {
    auto names = source().list_block_device_names();
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(*names,
              (std::vector<std::string>{"mmcblk0", "nvme0n1", "sda", "sdb", "sdd", "sr0", "vda"}));
}

// An absent root is an error, not an empty list. The message has the form "io: <OS text> (os error
// <errno>)".
TEST_F(BlockTree, MissingRootIsIo) {
    SysSource s((m_tmp / "no-such-dir").string(), std::make_shared<FakeSources>());
    auto names = s.list_block_device_names();
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().kind(), ErrorKind::Io);
    EXPECT_EQ(names.error().message(), "io: No such file or directory (os error 2)");
}

// Expected sizes are sectors times 512: sda's 976773168 sectors give 500107862016 bytes, and vda's
// 536870912 give 274877906944. Vendor and model are empty strings, not errors, when their files
// are missing.
TEST_F(BlockTree, Attributes) {
    struct Case {
        const char* name;
        Bus bus;
        const char* vendor;
        const char* model;
        std::uint64_t size_bytes;
        bool rotational;
    };
    const Case cases[] = {
        {"sda", Bus::Sata, "ATA", "WDC WD5000AAKX-00ERMA0", 500107862016ULL, true},
        {"sdb", Bus::Sata, "", "", 1048576, false},              // scsi link, no model
        {"sdd", Bus::Sata, "", "Storage Thing", 2097152, false}, // model, usb link
        {"mmcblk0", Bus::Other, "", "", 2097152, false},         // neither
        {"nvme0n1", Bus::Nvme, "", "Samsung SSD 980 PRO 1TB", 1000204886016ULL, false},
        {"vda", Bus::Virtual, "", "Virtio Block Device", 274877906944ULL, false}, // default model
    };
    auto s = source();
    for (const auto& c : cases) {
        auto a = s.attrs(c.name);
        ASSERT_TRUE(a) << c.name << ": " << a.error().message();
        EXPECT_EQ(a->bus, c.bus) << c.name;
        EXPECT_EQ(a->vendor, c.vendor) << c.name;
        EXPECT_EQ(a->model, c.model) << c.name;
        EXPECT_EQ(a->size_bytes, c.size_bytes) << c.name;
        EXPECT_EQ(a->rotational, c.rotational) << c.name;
    }
}

// Each source() call rereads the tree, so rewriting the model file between the two probes is seen.
// Only a non-blank file replaces the default.
TEST_F(BlockTree, VirtioModelFromFileWhenPresent) {
    write_file(root() / "vda/device/model", "  \n"); // blank counts as absent
    EXPECT_EQ(source().attrs("vda")->model, "Virtio Block Device");
    write_file(root() / "vda/device/model", "Custom Virtio\n");
    EXPECT_EQ(source().attrs("vda")->model, "Custom Virtio");
}

// Rotational is true only for a nonzero number such as 1 or 2. "yes" fails to parse and a missing
// file cannot be read, and both give false rather than an error.
TEST_F(BlockTree, RotationalUnreadableOrMalformedIsFalse) {
    write_file(root() / "sda/queue/rotational", "yes\n");
    EXPECT_FALSE(source().attrs("sda")->rotational);
    fs::remove(root() / "sda/queue/rotational");
    EXPECT_FALSE(source().attrs("sda")->rotational);
    write_file(root() / "sda/queue/rotational", "2\n");
    EXPECT_TRUE(source().attrs("sda")->rotational);
}

// Unlike rotational, size is required. A name with no directory fails with Io, and an unparsable
// size fails with Other, its message naming the full path of the size file.
TEST_F(BlockTree, SizeErrors) {
    auto s = source();
    auto missing = s.attrs("zram9");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_EQ(missing.error().message(), "io: No such file or directory (os error 2)");

    write_file(root() / "sda/size", "12 sectors\n");
    auto bad = s.attrs("sda");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::Other);
    EXPECT_EQ(bad.error().message(),
              "parse " + (root() / "sda/size").string() + ": invalid digit found in string");
}

TEST_F(BlockTree, SizeSaturates) {
    // Multiplying by 512 lands one past the largest uint64, so the result is clamped to UINT64_MAX
    // instead of wrapping to 0.
    write_file(root() / "sda/size", "36028797018963968\n"); // 2^55 sectors = 2^64 bytes
    EXPECT_EQ(source().attrs("sda")->size_bytes, UINT64_MAX);
    // A size that parses as the largest uint64 also saturates once multiplied.
    write_file(root() / "sda/size", "18446744073709551615\n");
    EXPECT_EQ(source().attrs("sda")->size_bytes, UINT64_MAX);
}

// read_u64 trims whitespace at both ends and takes one optional leading plus, then decimal digits
// only. Every failure message has the form "parse <path>: <reason>".
TEST(ReadU64, Table) {
    TempDir t;
    struct Case {
        const char* content;
        std::optional<std::uint64_t> value;
        const char* reason; // when value is absent
    };
    const Case cases[] = {
        {"976773168\n", 976773168, ""},
        {"  42 \t\n", 42, ""}, // trimmed both ends
        {"+7", 7, ""},         // a leading plus is accepted
        {"18446744073709551615", UINT64_MAX, ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {" \n", std::nullopt, "cannot parse integer from empty string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"0x10", std::nullopt, "invalid digit found in string"},
        {"1 2", std::nullopt, "invalid digit found in string"},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        // Read left to right: the overflow is met before the stray character.
        {"184467440737095516160-1", std::nullopt, "number too large to fit in target type"},
    };
    // One file is rewritten for every case, so each read sees only that case's content.
    std::string path = (t / "attr").string();
    for (const auto& c : cases) {
        write_file(path, c.content);
        auto r = read_u64(path);
        if (c.value) {
            ASSERT_TRUE(r) << c.content << ": " << r.error().message();
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << c.content;
            EXPECT_EQ(r.error().message(), "parse " + path + ": " + c.reason);
        }
    }
    // A file that cannot be opened is an Io error, not a parse error.
    auto missing = read_u64((t / "none").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// read_string returns an empty optional for a blank file and for a missing one alike, so callers
// cannot tell the two apart.
TEST(ReadString, TrimsAndTreatsBlankAsAbsent) {
    TempDir t;
    write_file(t / "a", "  Samsung SSD  \n");
    write_file(t / "b", " \n\t");
    EXPECT_EQ(read_string((t / "a").string()), "Samsung SSD");
    EXPECT_EQ(read_string((t / "b").string()), std::nullopt);
    EXPECT_EQ(read_string((t / "c").string()), std::nullopt);
}

// The udev_short answer is trimmed before it becomes the serial, and the JSON names the lookup
// that answered. In the text form the path is padded to 14 characters and the serial to 22, and
// the size is right-aligned in 8, each followed by one space. 500107862016 / 2^30 = 465.76,
// printed as 465.8 GiB. The JSON has no luks member because luks is empty.
TEST_F(BlockTree, ProbeBuildsTheRecord) {
    auto f = std::make_shared<FakeSources>();
    f->set("udev_short", "sda", " WD-WCC2EUM12345 ");
    auto d = probe_with(source(f), "sda");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->name, "sda");
    EXPECT_EQ(d->path, "/dev/sda");
    EXPECT_EQ(d->manufacturer, "Western Digital");
    EXPECT_EQ(d->serial.value, "WD-WCC2EUM12345");
    EXPECT_FALSE(d->luks);
    EXPECT_EQ(render_text(*d), "/dev/sda       WD-WCC2EUM12345           465.8 GiB  sata       "
                               "Western Digital WDC WD5000AAKX-00ERMA0");
    EXPECT_EQ(to_json(*d).dump(2), R"({
  "name": "sda",
  "path": "/dev/sda",
  "bus": "sata",
  "size_bytes": 500107862016,
  "rotational": true,
  "manufacturer": "Western Digital",
  "model": "WDC WD5000AAKX-00ERMA0",
  "serial": {
    "value": "WD-WCC2EUM12345",
    "source": "udev_short"
  }
})");
}

// A sysfs answer is enough for a serial. With the default model the manufacturer becomes Virtio,
// and the JSON has eight members, none of them luks.
TEST_F(BlockTree, VirtioWithoutModelIsVirtio) {
    auto f = std::make_shared<FakeSources>();
    f->set("sysfs", "vda", "1746631367508415");
    auto d = probe_with(source(f), "vda");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bus, Bus::Virtual);
    EXPECT_EQ(d->model, "Virtio Block Device");
    EXPECT_EQ(d->manufacturer, "Virtio");
    EXPECT_EQ(to_json(*d).size(), 8u);
}

// Any non-empty answer is taken as a serial, even one that looks like hex. With bus Other and an
// empty model, the manufacturer falls back to Unknown.
TEST_F(BlockTree, OtherBusHasUnknownManufacturer) {
    auto f = std::make_shared<FakeSources>();
    f->set("lsblk", "mmcblk0", "0x1234");
    auto d = probe_with(source(f), "mmcblk0");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bus, Bus::Other);
    EXPECT_EQ(d->model, "");
    EXPECT_EQ(d->manufacturer, "Unknown");
}

// With a fake that answers nothing, every lookup misses, and probe_with fails instead of returning
// a disk with an empty serial.
TEST_F(BlockTree, UnresolvableSerialIsRefused) {
    auto d = probe_with(source(), "sda");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), ErrorKind::SerialUnresolvable);
    EXPECT_EQ(d.error().message(), "serial number not resolvable for sda; refusing to proceed");
}

// Serials come from different lookups for different disks. vda has a serial but fails on its size,
// so its warning carries the Io message, while the candidates without answers warn that the serial
// is unresolvable. Warnings appear in name order, and one disk's error does not fail the whole
// list.
TEST_F(BlockTree, ListKeepsResolvableDisksInNameOrder) {
    auto f = std::make_shared<FakeSources>();
    f->set("udev_short", "sda", "S-A")
        .set("udev_long", "nvme0n1", "S-N")
        .set("sysfs", "vda", "S-V");
    fs::remove(root() / "vda/size"); // vda: size missing
    LogCapture logs;
    auto disks = list_with(source(f));
    ASSERT_TRUE(disks);
    ASSERT_EQ(disks->size(), 2u);
    EXPECT_EQ((*disks)[0].name, "nvme0n1");
    EXPECT_EQ((*disks)[1].name, "sda");
    EXPECT_EQ(logs.at(log::Level::Warn),
              (std::vector<std::string>{
                  "skipping mmcblk0: serial unresolvable",
                  "skipping sdb: serial unresolvable",
                  "skipping sdd: serial unresolvable",
                  "skipping sr0: serial unresolvable",
                  "skipping vda: io: No such file or directory (os error 2)",
              }));
}

// Names are created out of order, yet sda comes before sdc. sda's serial comes from smartctl,
// reached because no other lookup answers for it.
TEST_F(BlockTree, TwoResolveOneDoesNot) {
    // Only three disks in this tree.
    TempDir t;
    for (const char* name : {"sdb", "sda", "sdc"}) {
        fs::create_directories(t / "block" / name / "device");
        write_file(t / "block" / name / "size", "8\n");
    }
    auto f = std::make_shared<FakeSources>();
    f->set("udev_short", "sdc", "C").set("smartctl", "sda", "A");
    LogCapture logs;
    auto disks = list_with(SysSource((t / "block").string(), f));
    ASSERT_TRUE(disks);
    ASSERT_EQ(disks->size(), 2u);
    EXPECT_EQ((*disks)[0].serial.value, "A");
    EXPECT_EQ((*disks)[0].serial.source, SerialSource::Smartctl);
    EXPECT_EQ((*disks)[1].serial.value, "C");
    EXPECT_EQ(logs.at(log::Level::Warn),
              (std::vector<std::string>{"skipping sdb: serial unresolvable"}));
}

// All seven candidates warn, and the result is an empty list, not an error.
TEST_F(BlockTree, NothingResolvesIsAnEmptyList) {
    LogCapture logs;
    auto disks = list_with(source());
    ASSERT_TRUE(disks);
    EXPECT_TRUE(disks->empty());
    EXPECT_EQ(logs.at(log::Level::Warn).size(), 7u);
}

// Names rejected by the filter are never probed, so they produce no warning at all, unlike
// candidates whose serial fails.
TEST(Discovery, OnlyLoopAndMapperDevicesIsEmptyWithoutWarnings) {
    TempDir t;
    for (const char* name : {"loop0", "loop7", "dm-0", "dm-1", "md127", "ram0"}) {
        fs::create_directories(t / "block" / name / "device");
        write_file(t / "block" / name / "size", "8\n");
    }
    LogCapture logs;
    auto disks = list_with(SysSource((t / "block").string(), std::make_shared<FakeSources>()));
    ASSERT_TRUE(disks);
    EXPECT_TRUE(disks->empty());
    EXPECT_TRUE(logs.at(log::Level::Warn).empty());
}

// 1ULL << 40 bytes is 1024 GiB, printed as 1024.0 with no thousands grouping.
TEST(DiskRecord, DisplayAndJson) {
    Disk d{.name = "nvme0n1",
           .path = "/dev/nvme0n1",
           .bus = Bus::Nvme,
           .size_bytes = 1ULL << 40,
           .rotational = false,
           .manufacturer = "Samsung",
           .model = "Samsung SSD 980 PRO 1TB",
           .serial = {"S5GXNX0T123456A", SerialSource::UdevShort},
           .luks = std::nullopt};
    EXPECT_EQ(render_text(d), "/dev/nvme0n1   S5GXNX0T123456A          1024.0 GiB  nvme       "
                              "Samsung Samsung SSD 980 PRO 1TB");
    // Values longer than their column are not cut: the path and serial overflow and are followed
    // by a single space. Size 0 prints as 0.0 GiB.
    d.serial.value = "A-SERIAL-LONGER-THAN-22-CHARS";
    d.path = "/dev/a-very-long-device";
    d.size_bytes = 0;
    EXPECT_EQ(render_text(d), "/dev/a-very-long-device A-SERIAL-LONGER-THAN-22-CHARS      0.0 GiB  "
                              "nvme       Samsung Samsung SSD 980 PRO 1TB");
    // Once luks is set, to_json gains a ninth member. Its empty optional fields and empty slot
    // list are left out, which leaves only device and version.
    d.luks = LuksInfo{.device = "/dev/nvme0n1",
                      .version = crypt::LuksVersion::Luks2,
                      .uuid = {},
                      .cipher = {},
                      .occupied_slots = {},
                      .error = {}};
    Json j = to_json(d);
    EXPECT_EQ(j.size(), 9u);
    EXPECT_EQ(j["luks"].dump(), R"({"device":"/dev/nvme0n1","version":"Luks2"})");
}

TEST(Bus, Names) {
    EXPECT_EQ(bus_name(Bus::Nvme), "nvme");
    EXPECT_EQ(bus_name(Bus::Sata), "sata");
    EXPECT_EQ(bus_name(Bus::Virtual), "virtual");
    EXPECT_EQ(bus_name(Bus::Other), "other");
}

// Roots, empty strings, and dot and dot-dot forms are all refused as InvalidDevicePath, and the
// message repeats the path exactly as given.
TEST(Info, InvalidPaths) {
    for (const char* path : {"/", "", "/dev/..", "..", "sda/..", ".", "//", "./"}) {
        auto d = info(vl::process::system_runner(), path);
        ASSERT_FALSE(d) << path;
        EXPECT_EQ(d.error().kind(), ErrorKind::InvalidDevicePath) << path;
        EXPECT_EQ(d.error().message(), std::string("invalid device path: ") + path);
    }
    // A path whose name is raw high bytes is refused with the same kind.
    auto bad = info(vl::process::system_runner(), "/dev/\xff\xfe");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidDevicePath);
}

// A well-formed path that names no device fails with the OS's not-found error in the Io form.
TEST(Info, UnknownNameIsIo) {
    auto d = info(vl::process::system_runner(), "/dev/vl-no-such-disk");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "io: No such file or directory (os error 2)");
}

} // namespace
} // namespace vl::disk
