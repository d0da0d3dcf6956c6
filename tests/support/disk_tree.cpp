/*
 * Builds a fake host's block-device view under a temp directory and hands the in-use check a
 * disk::UsageProbe that reads it. Setup calls write sysfs files and links, fill path-to-number and
 * loop tables, or add names to sets that the probe's lambdas consult at call time. Mount and swap
 * calls rewrite both table files completely on each call. The probe's lambdas and its runner
 * pointer refer to this object, so a probe is usable only while its DiskTree lives; copying is
 * disabled.
 */
#include "support/disk_tree.hpp"

#include <cerrno>

#include <sys/sysmacros.h>

#include <fmt/format.h>

namespace vl::test {

namespace {

// The kernel's escapes of a mount table field.
std::string escaped(const std::string& field) {
    std::string out;
    for (char c : field) {
        // The escapes are three-digit octal, so "/mnt/my disk" is written as "/mnt/my\040disk".
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            out += fmt::format("\\{:03o}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

DiskTree::DiskTree()
    : m_zpool([this](const std::vector<std::string>&) -> process::RunResult {
          // The answer is read on each call, so zfs() and zfs_without_zpool() take effect even
          // after probe() was taken. Without either, zpool exits 0 with no output.
          return m_zpool_answer.value_or(process::RunResult(ended(0)));
      }) {
    fs::create_directories(m_tmp / "sys/block");
    fs::create_directories(m_tmp / "sys/dev/block");
    fs::create_directories(m_tmp / "sys/class/block");
    fs::create_directories(m_tmp / "proc");
    // The mount and swap files exist from the start, holding only the proc line and the swap
    // header.
    write_tables();
}

void DiskTree::add_disk(const std::string& name, unsigned major, unsigned minor, int partitions) {
    auto add = [&](const fs::path& dir, const std::string& kname, unsigned m, bool is_part,
                   int index) {
        // Every disk and partition gets an empty holders directory, which hold() fills.
        fs::create_directories(dir / "holders");
        write_file(dir / "dev", fmt::format("{}:{}\n", major, m));
        if (is_part) {
            write_file(dir / "partition", fmt::format("{}\n", index));
        }
        // create_symlink throws when the link exists, so adding two devices with the same number
        // or kernel name fails.
        fs::create_symlink(dir, m_tmp / "sys/dev/block" / fmt::format("{}:{}", major, m));
        fs::create_symlink(dir, m_tmp / "sys/class/block" / kname);
        m_numbers["/dev/" + kname] = makedev(major, m);
        m_dirs[kname] = dir;
    };
    fs::path dir = m_tmp / "sys/block" / name;
    add(dir, name, minor, false, 0);
    write_file(dir / "size", "2147483648\n"); // 1 TiB
    // For example, ("sda", 8, 0, 2) gives sda1 and sda2 at 8:1 and 8:2, while ("nvme0n1", 259, 0,
    // 1) gives nvme0n1p1 at 259:1.
    bool digit = !name.empty() && name.back() >= '0' && name.back() <= '9';
    for (int n = 1; n <= partitions; ++n) {
        std::string part = name + (digit ? "p" : "") + std::to_string(n);
        // Partitions sit inside their disk's directory, as in sysfs, and get no size file.
        add(dir / part, part, minor + n, true, n);
    }
}

void DiskTree::alias(const std::string& path, const std::string& target) {
    // `target` is a full path key such as "/dev/sda"; at() throws if it was never added.
    m_numbers[path] = m_numbers.at(target);
}

void DiskTree::not_a_block_device(const std::string& path) {
    m_not_block.insert(path);
}

void DiskTree::mount(const std::string& device, const std::string& mount_point,
                     const std::string& source) {
    // number_of throws for a kernel name that add_disk never created.
    dev_t n = number_of(device);
    m_mounts.push_back(fmt::format("{} 1 {}:{} / {} rw,relatime shared:1 - ext4 {} rw",
                                   m_next_mount_id++, major(n), minor(n), escaped(mount_point),
                                   escaped(source.empty() ? "/dev/" + device : source)));
    write_tables();
}

void DiskTree::mount_by_source(const std::string& device, const std::string& mount_point) {
    // The minor count starts at 60 under major 0, so the mount's number matches no added disk, and
    // only the source names the device.
    m_mounts.push_back(fmt::format("{} 1 0:{} / {} rw,relatime - btrfs /dev/{} rw",
                                   m_next_mount_id++, m_anonymous_minor++, escaped(mount_point),
                                   device));
    write_tables();
}

void DiskTree::swap(const std::string& device) {
    m_swaps.push_back(
        fmt::format("/dev/{}                               partition\t4194300\t\t0\t\t-2", device));
    write_tables();
}

void DiskTree::hold(const std::string& device, const std::string& holder,
                    const std::optional<std::string>& dm_name) {
    fs::path dir = dir_of(device) / "holders" / holder;
    fs::create_directories(dir);
    if (dm_name) {
        write_file(dir / "dm/name", *dm_name + "\n");
    }
}

void DiskTree::loop_over(const std::string& loop, const std::string& device) {
    write_file(m_tmp / "sys/block" / loop / "loop/backing_file", "/dev/" + device + "\n");
    // insert_or_assign lets a second binding of the same loop replace the first. The loop itself
    // needs no add_disk.
    m_loops.insert_or_assign("/dev/" + loop, number_of(device));
}

void DiskTree::loop_over_deleted(const std::string& loop, const std::string& path, dev_t backing) {
    write_file(m_tmp / "sys/block" / loop / "loop/backing_file", path + " (deleted)\n");
    m_loops.insert_or_assign("/dev/" + loop, backing);
}

void DiskTree::loop_unresolvable(const std::string& loop, int code) {
    // The backing file names a node, but loop_backing fails with `code`, so the check cannot
    // confirm that node.
    write_file(m_tmp / "sys/block" / loop / "loop/backing_file", "/dev/sdq\n");
    m_loops.insert_or_assign("/dev/" + loop, std::unexpected(Error::io(code)));
}

void DiskTree::open_by(int pid, const std::string& comm, const std::string& device, int fd) {
    fs::path dir = m_tmp / "proc" / std::to_string(pid);
    fs::create_directories(dir / "fd");
    write_file(dir / "comm", comm + "\n");
    fs::path link = dir / "fd" / std::to_string(fd);
    fs::create_symlink("/dev/" + device, link);
    // The descriptor link's own path is given the device's number, standing in for stat following
    // the link.
    m_numbers[link.string()] = number_of(device);
}

void DiskTree::resize(const std::string& device, std::uint64_t bytes) {
    // Sizes are stored in 512-byte sectors, truncating: 1 GiB (1073741824 bytes) becomes 2097152.
    write_file(dir_of(device) / "size", fmt::format("{}\n", bytes / 512));
}

void DiskTree::locked(const std::string& node) {
    m_locked.insert(node);
}

void DiskTree::missing_program(const std::string& program) {
    m_missing_programs.insert(program);
}

void DiskTree::never_appears(const std::string& node) {
    m_never.insert(node);
}

void DiskTree::zfs(const std::string& output, int code, const std::string& err) {
    // The existence of sys/module/zfs is what marks the module as loaded.
    fs::create_directories(m_tmp / "sys/module/zfs");
    m_zpool_answer = ended(code, output, err);
}

void DiskTree::zfs_without_zpool() {
    fs::create_directories(m_tmp / "sys/module/zfs");
    m_zpool_answer = std::unexpected(process::RunError{process::RunError::Stage::Spawn, ENOENT});
}

void DiskTree::busy(const std::string& path) {
    m_busy.insert(path);
}

disk::UsageProbe DiskTree::probe() {
    disk::UsageProbe p;
    p.mountinfo = mountinfo_file().string();
    p.swaps = swaps_file().string();
    p.sys = (m_tmp / "sys").string();
    p.device_number = [this](const std::string& path) -> Result<dev_t> {
        // This is checked before the number table, so a path that is both aliased and marked gives
        // ENOTBLK; an unknown path gives ENOENT.
        if (m_not_block.contains(path)) {
            return std::unexpected(Error::io(ENOTBLK));
        }
        auto it = m_numbers.find(path);
        if (it == m_numbers.end()) {
            return std::unexpected(Error::io(ENOENT));
        }
        return it->second;
    };
    p.proc = (m_tmp / "proc").string();
    p.self = 1;                                // no process of the tree
    p.patience = std::chrono::milliseconds(0); // no waiting out udev's probes
    p.claim = [this](const std::string& node) -> Result<disk::Claim> {
        // Busy wins over locked. Any other node is claimed, with a fresh hold.
        if (m_busy.contains(node)) {
            return disk::Claim{disk::ClaimState::Busy, nullptr};
        }
        if (m_locked.contains(node)) {
            return disk::Claim{disk::ClaimState::Locked, nullptr};
        }
        return disk::Claim{disk::ClaimState::Held, std::make_shared<disk::DiskHold>()};
    };
    p.loop_backing = [this](const std::string& node) -> Result<dev_t> {
        auto it = m_loops.find(node);
        if (it == m_loops.end()) {
            return std::unexpected(Error::io(ENXIO));
        }
        return it->second;
    };
    p.find_program = [this](std::string_view name) -> std::optional<std::string> {
        // use_search_path overrides missing_program.
        if (m_search_path) {
            return disk::find_on_path(name);
        }
        if (m_missing_programs.contains(std::string(name))) {
            return std::nullopt;
        }
        return "/usr/sbin/" + std::string(name);
    };
    p.await_nodes = [this, awaited = m_awaited](const std::vector<std::string>& nodes,
                                                const disk::UsageProbe&) -> Result<void> {
        // Every request is recorded before any node is checked, so a failing wait still appears in
        // awaited(). The first node marked by never_appears fails at once, without waiting.
        awaited->push_back(nodes);
        for (const auto& node : nodes) {
            if (m_never.contains(node)) {
                return fail("partition node {} did not appear within 5 seconds of writing the "
                            "partition table",
                            node);
            }
        }
        return {};
    };
    p.runner = &m_zpool;
    return p;
}

fs::path DiskTree::dir_of(const std::string& device) const {
    return m_dirs.at(device);
}

dev_t DiskTree::number_of(const std::string& device) const {
    return m_numbers.at("/dev/" + device);
}

// Mounts appear in the order they were added, after a fixed proc entry. Because both files are
// rewritten, changes a test makes to them by hand must come after its last mount or swap call.
void DiskTree::write_tables() {
    std::string mounts = "21 1 0:20 / /proc rw,relatime - proc proc rw\n";
    for (const auto& line : m_mounts) {
        mounts += line + "\n";
    }
    write_file(mountinfo_file(), mounts);
    std::string swaps = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";
    for (const auto& line : m_swaps) {
        swaps += line + "\n";
    }
    write_file(swaps_file(), swaps);
}

} // namespace vl::test
