// A sysfs tree and a blkid stand-in under which a test directory lies on an
// ESP partition or on a RAID1 array of partitions: what identify_esp reads.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "boot/esp.hpp"
#include "support/fake_runner.hpp"
#include "support/support.hpp"

namespace vl::test {

struct FakeEsp {
    std::filesystem::path sys;
    std::filesystem::path mountinfo;
    // The device nodes of array members (block devices made with mknod).
    std::filesystem::path dev;
    FakeRunner runner{[this](const std::vector<std::string>& argv) -> process::RunResult {
        const std::string& device = argv.back();
        for (const auto& [path, out] : blkid) {
            if (path == device) {
                return ended(0, out);
            }
        }
        return ended(2);
    }};
    // Device path -> blkid's answer.
    std::vector<std::pair<std::string, std::string>> blkid;

    // A sysfs tree and a mount table below `root`.
    explicit FakeEsp(const std::filesystem::path& root)
        : sys(root / "sys"), mountinfo(root / "mountinfo"), dev(root / "dev") {
        write_file(mountinfo, "1 0 0:1 / / rw - rootfs rootfs rw\n");
        std::filesystem::create_directories(dev);
    }

    // "major:minor" of the file system that holds `dir`.
    static std::string dev_of(const std::string& dir) {
        struct stat st {};
        ::stat(dir.c_str(), &st);
        return fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    }
    // A line of the mount table: the root of `dir`'s file system mounted at
    // `dir` (or at `point`, with `root` its directory there) from `source`
    // (as the table spells it, octal escapes and all).
    void mount(const std::string& dir, const std::string& source, std::string point = "",
               const std::string& root = "/", const std::string& type = "vfat") const {
        if (point.empty()) {
            point = std::filesystem::canonical(dir).string();
        }
        write_file(mountinfo, read_file(mountinfo) + "36 25 " + dev_of(dir) + " " + root + " " +
                                  point + " rw,relatime shared:7 - " + type + " " + source +
                                  " rw\n");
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
    // The node of a member: a block device numbered 259:{n}, named so in sysfs.
    std::string member_node(const std::string& member) const { return (dev / member).string(); }

    // `dir` on the RAID1 array `name` whose members are `members` (name,
    // partition UUID), each in md's state `state` unless `states` names it.
    void raid1(const std::string& dir, const std::string& name, const std::string& fs_uuid,
               const std::vector<std::pair<std::string, std::string>>& members,
               const std::string& level = "raid1", const std::string& offset = "0",
               const std::map<std::string, std::string>& states = {}) {
        const auto node = device_of(dir, name);
        mount(dir, "/dev/" + name);
        write_file(node / "md" / "level", level + "\n");
        for (const auto& [member, part_uuid] : members) {
            const unsigned minor_no = 100 + static_cast<unsigned>(nodes++);
            const auto m = sys / "devices" / "virtual" / "block" / "disk" / member;
            std::filesystem::create_directories(m);
            write_file(m / "dev", fmt::format("259:{}\n", minor_no));
            ::mknod(member_node(member).c_str(), S_IFBLK | 0600, makedev(259, minor_no));
            const auto entry = node / "md" / ("dev-" + member);
            std::filesystem::create_directories(entry);
            std::filesystem::create_symlink(m, entry / "block");
            write_file(entry / "offset", offset + "\n");
            const auto state = states.find(member);
            write_file(entry / "state", (state == states.end() ? "in_sync" : state->second) + "\n");
            blkid.push_back(
                {member_node(member), "DEVNAME=" + member_node(member) +
                                          "\nUUID=a1b2c3d4-0000-1111-2222-333344445555\n"
                                          "TYPE=linux_raid_member\nPART_ENTRY_UUID=" +
                                          part_uuid + "\n"});
        }
        blkid.push_back(
            {"/dev/" + name, "DEVNAME=/dev/" + name + "\nUUID=" + fs_uuid + "\nTYPE=vfat\n"});
    }
    boot::EspLookup lookup() {
        return boot::EspLookup{mountinfo.string(), sys.string(), dev.string()};
    }

  private:
    int nodes = 0;
};

// Makes `dir` (created when missing) the mount point of a fresh tmpfs named
// "vltest", as an ESP is mounted on its boot directory. The test process
// moves once into a mount namespace of its own whose mounts are all private,
// so the host never sees the tmpfs; the programs the test runs inherit it.
// Unmounted when the object goes, before its directory is removed. Needs
// root; ok() says whether it worked.
class TmpfsMountPoint {
  public:
    explicit TmpfsMountPoint(const std::string& dir) : m_dir(dir) {
        std::filesystem::create_directories(dir);
        m_ok = private_namespace() &&
               ::mount("vltest", dir.c_str(), "tmpfs", 0, "size=1g,mode=0755") == 0;
    }
    ~TmpfsMountPoint() {
        if (m_ok) {
            ::umount2(m_dir.c_str(), MNT_DETACH);
        }
    }
    TmpfsMountPoint(const TmpfsMountPoint&) = delete;
    TmpfsMountPoint& operator=(const TmpfsMountPoint&) = delete;
    bool ok() const { return m_ok; }

  private:
    static bool private_namespace() {
        static const bool done = ::unshare(CLONE_NEWNS) == 0 &&
                                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        return done;
    }
    std::string m_dir;
    bool m_ok = false;
};

} // namespace vl::test
