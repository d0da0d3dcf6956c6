// A sysfs tree and a blkid stand-in under which a test directory lies on an
// ESP partition or on a RAID1 array of partitions: what identify_esp reads.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "boot/esp.hpp"
#include "support/fake_runner.hpp"
#include "support/support.hpp"

namespace vl::test {

struct FakeEsp {
    std::filesystem::path sys;
    std::filesystem::path mountinfo;
    FakeRunner runner{[this](const std::vector<std::string>& argv) -> process::RunResult {
        const std::string& device = argv.back();
        for (const auto& [dev, out] : blkid) {
            if (dev == device) {
                return ended(0, out);
            }
        }
        return ended(2);
    }};
    // Device path -> blkid's answer.
    std::vector<std::pair<std::string, std::string>> blkid;

    // A sysfs tree and a mount table below `root`.
    explicit FakeEsp(const std::filesystem::path& root)
        : sys(root / "sys"), mountinfo(root / "mountinfo") {
        write_file(mountinfo, "1 0 0:1 / / rw - rootfs rootfs rw\n");
    }

    // "major:minor" of the file system that holds `dir`.
    static std::string dev_of(const std::string& dir) {
        struct stat st {};
        ::stat(dir.c_str(), &st);
        return fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    }
    // A line of the mount table: `dir`'s file system mounted from `source`
    // (as the table spells it, octal escapes and all).
    void mount(const std::string& dir, const std::string& source) const {
        write_file(mountinfo, read_file(mountinfo) + "36 25 " + dev_of(dir) +
                                  " / /boot/efi rw,relatime shared:7 - vfat " + source + " rw\n");
    }
    // The sysfs link of the block device that holds `dir`, led to `name`.
    std::filesystem::path device_of(const std::string& dir, const std::string& name) const {
        const auto node = sys / "devices" / "virtual" / "block" / name;
        std::filesystem::create_directories(node);
        const auto link = sys / "dev" / "block" / dev_of(dir);
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::remove(link);
        std::filesystem::create_symlink(node, link);
        return node;
    }
    // `dir` on the partition `name` with a FAT of `fs_uuid`.
    void partition(const std::string& dir, const std::string& name, const std::string& fs_uuid,
                   const std::string& part_uuid) {
        mount(dir, "/dev/" + name);
        blkid.push_back({"/dev/" + name,
                         "DEVNAME=/dev/" + name + "\nUUID=" + fs_uuid +
                             "\nTYPE=vfat\nPART_ENTRY_SCHEME=gpt\nPART_ENTRY_UUID=" + part_uuid +
                             "\n"});
    }
    // `dir` on the RAID1 array `name` whose members are `members` (name, partition UUID).
    void raid1(const std::string& dir, const std::string& name, const std::string& fs_uuid,
               const std::vector<std::pair<std::string, std::string>>& members,
               const std::string& level = "raid1", const std::string& offset = "0") {
        const auto node = device_of(dir, name);
        mount(dir, "/dev/" + name);
        write_file(node / "md" / "level", level + "\n");
        for (const auto& [member, part_uuid] : members) {
            const auto m = sys / "devices" / "virtual" / "block" / "disk" / member;
            std::filesystem::create_directories(m);
            const auto entry = node / "md" / ("dev-" + member);
            std::filesystem::create_directories(entry);
            std::filesystem::create_symlink(m, entry / "block");
            write_file(entry / "offset", offset + "\n");
            blkid.push_back({"/dev/" + member, "DEVNAME=/dev/" + member +
                                                   "\nUUID=a1b2c3d4-0000-1111-2222-333344445555\n"
                                                   "TYPE=linux_raid_member\nPART_ENTRY_UUID=" +
                                                   part_uuid + "\n"});
        }
        blkid.push_back(
            {"/dev/" + name, "DEVNAME=/dev/" + name + "\nUUID=" + fs_uuid + "\nTYPE=vfat\n"});
    }
    boot::EspLookup lookup() { return boot::EspLookup{mountinfo.string(), sys.string(), "/dev"}; }
};

} // namespace vl::test
