// Identifying the ESP that an A/B menu is bound to, on a sysfs tree and a
// blkid stand-in: a partition, a RAID1 array of partitions, and everything
// the menu could not find again at boot or could not write through.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "boot/esp.hpp"
#include "support/esp_fixture.hpp"
#include "support/support.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using vl::boot::EspIdentity;
using vl::boot::identify_esp;
using vl::test::FakeEsp;
using vl::test::TempDir;

const std::string k_part_a = "0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string k_part_b = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

struct Scene {
    TempDir t;
    std::string boot = (t / "boot").string();
    FakeEsp esp{t / "sys"};
    Scene() { fs::create_directories(boot); }
};

TEST(EspIdentity, APartitionByItsFileSystemAndPartitionUuid) {
    Scene s;
    s.esp.partition(s.boot, "vdz2", "1A2B-3C4D", "0B5C1E7A-3C2D-4E5F-8A9B-0C1D2E3F4A5B");
    // A directory an install will create is looked up through its parent.
    auto id = identify_esp(s.boot + "/not/yet", s.esp.lookup());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, (EspIdentity{"1A2B-3C4D", {k_part_a}})) << "partition UUIDs in lower case";
    EXPECT_EQ(s.esp.runner.calls(),
              (std::vector<std::vector<std::string>>{{"blkid", "-p", "-o", "export", "/dev/vdz2"}}));
}

TEST(EspIdentity, ARaid1ArrayByTheFileSystemAndEveryMember) {
    Scene s;
    s.esp.raid1(s.boot, "md127", "1A2B-3C4D", {{"vdc2", k_part_b}, {"vdb2", k_part_a}});
    auto id = identify_esp(s.boot, s.esp.lookup());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, (EspIdentity{"1A2B-3C4D", {k_part_a, k_part_b}})) << "members in name order";
    EXPECT_EQ(s.esp.runner.calls(),
              (std::vector<std::vector<std::string>>{{"blkid", "-p", "-o", "export", "/dev/md127"},
                                                     {"blkid", "-p", "-o", "export", "/dev/vdb2"},
                                                     {"blkid", "-p", "-o", "export", "/dev/vdc2"}}));
}

TEST(EspIdentity, RefusesWhatTheMenuCouldNotFindOrWrite) {
    const std::string why =
        " — the A/B menu finds its ESP at boot by the UUIDs of its file system and partitions";
    struct Case {
        const char* what;
        std::function<void(Scene&)> setup;
        std::string message; // {boot} stands for the boot directory
    };
    const Case cases[] = {
        {"no block device", [](Scene&) {}, "{boot} is not on a block device" + why},
        {"no file system",
         [](Scene& s) { s.esp.device_of(s.boot, "vdz2"); },
         "/dev/vdz2 carries no file-system UUID" + why},
        {"a whole disk",
         [](Scene& s) {
             s.esp.device_of(s.boot, "vdz");
             s.esp.blkid.push_back({"/dev/vdz", "UUID=1A2B-3C4D\nTYPE=vfat\n"});
         },
         "/dev/vdz carries no partition UUID" + why},
        {"a file-system UUID that is script",
         [](Scene& s) { s.esp.partition(s.boot, "vdz2", "1A2B\"; reboot; \"", k_part_a); },
         "/dev/vdz2 has the file-system UUID \"1A2B\\\"; reboot; \\\"\", which holds \"\\\"\" — "
         "the menu takes only hexadecimal digits and - there"},
        {"a partition UUID beyond hex",
         [](Scene& s) { s.esp.partition(s.boot, "vdz2", "1A2B-3C4D", "0b5c1e7a-xyz"); },
         "/dev/vdz2 has the partition UUID \"0b5c1e7a-xyz\", which holds \"x\" — the menu takes "
         "only hexadecimal digits and - there"},
        {"a RAID0 array",
         [](Scene& s) { s.esp.raid1(s.boot, "md0", "1A2B-3C4D", {{"vdb2", k_part_a}}, "raid0"); },
         "/dev/md0 is a raid0 array — GRUB can write the trial counter only through the members "
         "of a RAID1 array"},
        {"metadata at the start of the members",
         [](Scene& s) {
             s.esp.raid1(s.boot, "md0", "1A2B-3C4D", {{"vdb2", k_part_a}}, "raid1", "2048");
         },
         "/dev/vdb2 of the array /dev/md0 holds the file system at sector 2048 — GRUB could not "
         "write the trial counter through it; the ESP array needs its metadata at the end (0.90 "
         "or 1.0)"},
        {"a member that is no partition",
         [](Scene& s) {
             s.esp.raid1(s.boot, "md0", "1A2B-3C4D", {{"vdb2", k_part_a}});
             s.esp.blkid.insert(s.esp.blkid.begin(), {"/dev/vdb2", "TYPE=linux_raid_member\n"});
         },
         "/dev/vdb2 carries no partition UUID" + why},
        {"blkid fails",
         [](Scene& s) {
             s.esp.device_of(s.boot, "vdz2");
             s.esp.runner.then_exit(4, "blkid: error: /dev/vdz2: Permission denied\n");
         },
         "blkid -p -o export /dev/vdz2 failed (exit 4): blkid: error: /dev/vdz2: Permission "
         "denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        c.setup(s);
        auto id = identify_esp(s.boot, s.esp.lookup());
        ASSERT_FALSE(id) << id->fs_uuid;
        std::string expected = c.message;
        if (auto at = expected.find("{boot}"); at != std::string::npos) {
            expected.replace(at, 6, s.boot);
        }
        EXPECT_EQ(id.error().message(), expected);
    }
}

TEST(EspIdentity, BlkidExportLines) {
    struct Case {
        std::string out;
        std::map<std::string, std::string> fields;
    };
    const Case cases[] = {
        {"", {}},
        {"UUID=1A2B-3C4D\nTYPE=vfat\n", {{"UUID", "1A2B-3C4D"}, {"TYPE", "vfat"}}},
        {"LABEL=a=b\r\n", {{"LABEL", "a=b"}}},     // the first '=' splits; CR dropped
        {"junk\n=x\nUUID=\n", {{"UUID", ""}}},     // no '=', empty key: skipped
        {"UUID=1\nUUID=2", {{"UUID", "2"}}},       // the last one wins; no final line feed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vl::boot::parse_blkid_export(c.out), c.fields) << vl::text::quote(c.out);
    }
}

} // namespace
