// Identifying the ESP that an A/B menu is bound to, on a sysfs tree and a
// blkid stand-in: a partition, a RAID1 array of partitions, and everything
// the menu could not find again at boot or could not write through.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include <sys/stat.h>
#include <sys/sysmacros.h>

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

// Expected partition UUIDs, in lower case; the first test hands the first of them to the tree in
// upper case, so matching it shows that identify_esp lowers the case.
const std::string k_part_a = "0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string k_part_b = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

// The fields are built in declaration order, so t must stay first: both boot and esp are built
// from its path. Each test makes its own Scene, so every case starts from a fresh tree, boot
// directory and command log.
struct Scene {
    TempDir t;
    std::string boot = (t / "boot").string();
    FakeEsp esp{t.path()};
    // The boot directory has to exist before a case mounts onto it; cases that want a missing or
    // deeper directory extend boot only after this.
    Scene() { fs::create_directories(boot); }
};

TEST(EspIdentity, APartitionByItsFileSystemAndPartitionUuid) {
    Scene s;
    s.esp.partition(s.boot, "vdz2", "1A2B-3C4D", "0B5C1E7A-3C2D-4E5F-8A9B-0C1D2E3F4A5B");
    // Named as given: a trailing separator still names the mount point.
    auto id = identify_esp(s.esp.runner, s.boot + "/", s.esp.lookup());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, (EspIdentity{"1A2B-3C4D", {k_part_a}})) << "partition UUIDs in lower case";
    // One probe only: a plain partition's node is probed with blkid -p in export form, and no
    // member lookup follows.
    EXPECT_EQ(s.esp.runner.calls(), (std::vector<std::vector<std::string>>{
                                        {"blkid", "-p", "-o", "export", "/dev/vdz2"}}));
}

TEST(EspIdentity, ARaid1ArrayByTheFileSystemAndEveryMember) {
    Scene s;
    // The members are given out of name order (vdc2 before vdb2), so the expected UUID order and
    // probe order show that members are sorted by name and not kept in the order given.
    s.esp.raid1(s.boot, "md127", "1A2B-3C4D", {{"vdc2", k_part_b}, {"vdb2", k_part_a}});
    auto id = identify_esp(s.esp.runner, s.boot, s.esp.lookup());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, (EspIdentity{"1A2B-3C4D", {k_part_a, k_part_b}})) << "members in name order";
    // The array node is probed first for the file-system UUID, then each member node in name order
    // for its partition UUID.
    EXPECT_EQ(s.esp.runner.calls(),
              (std::vector<std::vector<std::string>>{
                  {"blkid", "-p", "-o", "export", "/dev/md127"},
                  {"blkid", "-p", "-o", "export", s.esp.member_node("vdb2")},
                  {"blkid", "-p", "-o", "export", s.esp.member_node("vdc2")}}));
}

// md's own word on each member decides: only active, in-sync members are
// bound, the others are named with md's state of them and never probed.
TEST(EspIdentity, OnlyInSyncMembersAreBoundAndTheOthersNamed) {
    // Extra member UUIDs; vde2 and vdf2 share one, which passes here only because neither of them
    // is probed.
    const std::string k_part_c = "11111111-2222-4333-8444-555555555555";
    const std::string k_part_d = "66666666-7777-4888-8999-aaaaaaaaaaaa";
    Scene s;
    // Level raid1 and a file system at sector 0 keep the array itself acceptable, so only the
    // member states decide. Per these cases, in_sync with write_mostly still binds, while in_sync
    // beside faulty or spare does not, and an empty state is not in sync.
    s.esp.raid1(s.boot, "md127", "1A2B-3C4D",
                {{"vdb2", k_part_a},
                 {"vdc2", k_part_b},
                 {"vdd2", k_part_c},
                 {"vde2", k_part_d},
                 {"vdf2", k_part_d}},
                "raid1", "0",
                {{"vdb2", "in_sync,write_mostly"},
                 {"vdc2", "faulty,in_sync"},
                 {"vdd2", "spare"},
                 {"vde2", "in_sync,spare"},
                 {"vdf2", ""}});
    auto id = identify_esp(s.esp.runner, s.boot, s.esp.lookup());
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->part_uuids, std::vector<std::string>{k_part_a});
    // Left-out members keep md's state text exactly, the empty one included, and come in
    // member-name order.
    EXPECT_EQ(id->left_out, (std::vector<vl::boot::EspMemberLeftOut>{
                                {s.esp.member_node("vdc2"), "faulty,in_sync"},
                                {s.esp.member_node("vdd2"), "spare"},
                                {s.esp.member_node("vde2"), "in_sync,spare"},
                                {s.esp.member_node("vdf2"), ""}}));
    // Only the bound member vdb2 reaches blkid; left-out members are never probed.
    EXPECT_EQ(s.esp.runner.calls(),
              (std::vector<std::vector<std::string>>{
                  {"blkid", "-p", "-o", "export", "/dev/md127"},
                  {"blkid", "-p", "-o", "export", s.esp.member_node("vdb2")}}));
}

TEST(EspIdentity, RefusesWhatTheMenuCouldNotFindOrWrite) {
    // Appended to the refusals where the menu would lack a UUID to find its ESP by at boot.
    const std::string why =
        " — the A/B menu finds its ESP at boot by the UUIDs of its file system and partitions";
    const std::string usual = "the ESP is usually mounted at /boot/efi (pass --boot-dir /boot/efi)";
    struct Case {
        const char* what;
        std::function<void(Scene&)> setup;
        std::string message; // {boot} stands for the boot directory
    };
    // With no setup, nothing is mounted at the boot directory, so the lookup of the mount fails
    // first.
    const Case cases[] = {
        {"no mount", [](Scene&) {}, "no mount in {mountinfo} holds {boot} (device {dev})" + why},
        {"a directory that does not exist",
         [](Scene& s) {
             s.esp.partition(s.boot, "vdz2", "1A2B-3C4D", "0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b");
             // The partition stays mounted at the old boot, but identify_esp is handed a path
             // under it that was never created.
             s.boot += "/not/yet";
         },
         "{boot} does not exist — the A/B slots go at the root of the ESP's file system: " + usual},
        {"a directory below the mount point",
         [](Scene& s) {
             s.esp.partition(s.boot, "vdz2", "1A2B-3C4D", "0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b");
             fs::create_directories(s.boot + "/EFI");
             // The directory exists but sits below the mount point; {parent} becomes the canonical
             // parent of boot, which is where vdz2 is mounted.
             s.boot += "/EFI";
         },
         "{boot} is not the root of its file system: \"/dev/vdz2\" is mounted at "
         "\"{parent}\" — GRUB looks for the slots in /vorlune/ from that root; pass --boot-dir "
         "{parent}"},
        {"a bind mount of a directory of the file system",
         [](Scene& s) { s.esp.mount(s.boot, "/dev/vdz2", "", "/EFI"); },
         "{boot} is not the root of its file system \"/dev/vdz2\" — GRUB looks for the slots "
         "in /vorlune/ from that root; " +
             usual},
        {"a tmpfs", [](Scene& s) { s.esp.mount(s.boot, "tmpfs", "", "/", "tmpfs"); },
         "tmpfs (tmpfs) carries no file-system UUID" + why + "; " + usual},
        {"no file system", [](Scene& s) { s.esp.mount(s.boot, "/dev/vdz2"); },
         "/dev/vdz2 (vfat) carries no file-system UUID" + why + "; " + usual},
        {"a device name the table escapes", [](Scene& s) { s.esp.mount(s.boot, "/dev/a\\040b;c"); },
         "the mount of {boot} names its device \"/dev/a b;c\" — refusing a device name outside "
         "letters, digits and / - _ . + : = @ ,"},
        {"a whole disk",
         [](Scene& s) {
             s.esp.mount(s.boot, "/dev/vdz");
             // blkid reports a file-system UUID and type for the whole disk but no partition UUID,
             // so the refusal rests on that missing field alone.
             s.esp.blkid.push_back({"/dev/vdz", "UUID=1A2B-3C4D\nTYPE=vfat\n"});
         },
         "/dev/vdz carries no partition UUID" + why + "; " + usual},
        {"a file-system UUID that is script",
         [](Scene& s) { s.esp.partition(s.boot, "vdz2", "1A2B\"; reboot; \"", k_part_a); },
         "/dev/vdz2 has the file-system UUID \"1A2B\\\"; reboot; \\\"\", which holds \"\\\"\" — "
         "the menu takes only hexadecimal digits and - there"},
        {"a partition UUID beyond hex",
         [](Scene& s) { s.esp.partition(s.boot, "vdz2", "1A2B-3C4D", "0b5c1e7a-xyz"); },
         "/dev/vdz2 has the partition UUID \"0b5c1e7a-xyz\", which holds \"x\" — the menu takes "
         "only hexadecimal digits and - there"},
        {"a RAID0 array",
         [](Scene& s) {
             // A single-member raid0 array is refused on its level before any member is looked at.
             s.esp.raid1(s.boot, "md0", "1A2B-3C4D", {{"vdb2", k_part_a}}, "raid0");
         },
         "/dev/md0 is a raid0 array — GRUB can write the trial counter only through the members "
         "of a RAID1 array"},
        {"metadata at the start of the members",
         [](Scene& s) {
             // A data offset of 2048 sectors puts the file system past the start of each member,
             // so a member read on its own does not begin with the file system.
             s.esp.raid1(s.boot, "md0", "1A2B-3C4D", {{"vdb2", k_part_a}}, "raid1", "2048");
         },
         "/dev/vdb2 of the array /dev/md0 holds the file system at sector 2048 — GRUB could not "
         "write the trial counter through it; the ESP array needs its metadata at the end (0.90 "
         "or 1.0)"},
        {"a member that is no partition",
         [](Scene& s) {
             s.esp.raid1(s.boot, "md0", "1A2B-3C4D", {{"vdb2", k_part_a}});
             // Put at the front of the blkid outputs: the member's probe reports only a RAID type
             // and no partition UUID.
             s.esp.blkid.insert(s.esp.blkid.begin(),
                                {s.esp.member_node("vdb2"), "TYPE=linux_raid_member\n"});
         },
         "{nodes}/vdb2 carries no partition UUID" + why + "; " + usual},
        {"no member in sync",
         [](Scene& s) {
             // One member faulty and the other spare leaves none to bind, so the whole array is
             // refused instead of yielding an empty UUID list.
             s.esp.raid1(s.boot, "md0", "1A2B-3C4D", {{"vdb2", k_part_a}, {"vdc2", k_part_b}},
                         "raid1", "0", {{"vdb2", "faulty"}, {"vdc2", "spare"}});
         },
         "the array /dev/md0 has no active, in-sync member" + why},
        {"a member node that is another device",
         [](Scene& s) {
             s.esp.raid1(s.boot, "md0", "1A2B-3C4D", {{"vdb2", k_part_a}});
             // The member's node is recreated as a block device with another number, so the check
             // that the node matches the number md lists catches the swap.
             fs::remove(s.esp.member_node("vdb2"));
             ::mknod(s.esp.member_node("vdb2").c_str(), S_IFBLK | 0600, makedev(259, 7));
         },
         "{nodes}/vdb2 is not the device 259:100 that md lists as a member (it is 259:7) — "
         "refusing to bind the menu to what that node holds"},
        {"blkid fails",
         [](Scene& s) {
             s.esp.mount(s.boot, "/dev/vdz2");
             // The command exits with status 4; the refusal carries the full command line, the
             // status and stderr without its final line feed.
             s.esp.runner.then_exit(4, "blkid: error: /dev/vdz2: Permission denied\n");
         },
         "blkid -p -o export /dev/vdz2 failed (exit 4): blkid: error: /dev/vdz2: Permission "
         "denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        c.setup(s);
        auto id = identify_esp(s.esp.runner, s.boot, s.esp.lookup());
        // On an unexpected success, the failure message shows the file-system UUID that was found.
        ASSERT_FALSE(id) << id->fs_uuid;
        std::string expected = c.message;
        for (const auto& [key, value] :
             {std::pair<std::string, std::string>{"{boot}", s.boot},
              {"{parent}", fs::weakly_canonical(fs::path(s.boot).parent_path()).string()},
              {"{mountinfo}", s.esp.mountinfo.string()},
              {"{nodes}", s.esp.dev.string()},
              {"{dev}", FakeEsp::dev_of(fs::path(s.boot).parent_path().string())}}) {
            // The search starts again from the beginning after each replacement, so every
            // occurrence of the placeholder is filled in.
            for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key)) {
                expected.replace(at, key.size(), value);
            }
        }
        EXPECT_EQ(id.error().message(), expected);
    }
}

TEST(EspIdentity, MountSourceOfADevice) {
    // mountinfo lines: the third field is major:minor, and the source is the second field after
    // the lone "-" separator, which follows any optional fields.
    const std::string table = "22 1 0:21 / /proc rw - proc proc rw\n"
                              "29 1 254:2 / /boot/efi rw shared:9 master:1 - vfat /dev/vda2 rw\n"
                              "30 1 9:127 /sub /mnt/a\\040b rw - vfat /dev/md127 rw\n"
                              "31 1 8:1 / /x rw - ext4\n"    // too few fields
                              "32 1 8:2 / /y rw a b c d e\n" // no separator
                              "33 1 7:0 / /z rw - vfat /dev/loop\\0400\\134x rw\n"; // escapes
    struct Case {
        std::string dev;
        std::optional<std::string> source;
    };
    // A device matches only its whole field, so "254:20" finds no line even though "254:2" is its
    // prefix.
    const Case cases[] = {
        {"254:2", "/dev/vda2"}, // after optional fields
        {"9:127", "/dev/md127"},   {"0:21", "proc"},
        {"8:1", std::nullopt},     {"8:2", std::nullopt},
        {"7:0", "/dev/loop 0\\x"}, {"254:20", std::nullopt}, // a prefix of 254:2 matches nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vl::boot::parse_mount_source(table, c.dev), c.source) << c.dev;
    }
}

TEST(EspIdentity, BlkidExportLines) {
    struct Case {
        std::string out;
        std::map<std::string, std::string> fields;
    };
    // Each line is split at its first '=', a trailing CR is dropped, and later keys overwrite
    // earlier ones.
    const Case cases[] = {
        {"", {}},
        {"UUID=1A2B-3C4D\nTYPE=vfat\n", {{"UUID", "1A2B-3C4D"}, {"TYPE", "vfat"}}},
        {"LABEL=a=b\r\n", {{"LABEL", "a=b"}}}, // the first '=' splits; CR dropped
        {"junk\n=x\nUUID=\n", {{"UUID", ""}}}, // no '=', empty key: skipped
        {"UUID=1\nUUID=2", {{"UUID", "2"}}},   // the last one wins; no final line feed
    };
    for (const auto& c : cases) {
        // The output is quoted in the failure message so that line feeds and CRs show up.
        EXPECT_EQ(vl::boot::parse_blkid_export(c.out), c.fields) << vl::text::quote(c.out);
    }
}

} // namespace
