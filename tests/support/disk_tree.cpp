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
          return m_zpool_answer.value_or(process::RunResult(ended(0)));
      }) {
    fs::create_directories(m_tmp / "sys/block");
    fs::create_directories(m_tmp / "sys/dev/block");
    fs::create_directories(m_tmp / "sys/class/block");
    write_tables();
}

void DiskTree::add_disk(const std::string& name, unsigned major, unsigned minor, int partitions) {
    auto add = [&](const fs::path& dir, const std::string& kname, unsigned m, bool is_part,
                   int index) {
        fs::create_directories(dir / "holders");
        write_file(dir / "dev", fmt::format("{}:{}\n", major, m));
        if (is_part) {
            write_file(dir / "partition", fmt::format("{}\n", index));
        }
        fs::create_symlink(dir, m_tmp / "sys/dev/block" / fmt::format("{}:{}", major, m));
        fs::create_symlink(dir, m_tmp / "sys/class/block" / kname);
        m_numbers["/dev/" + kname] = makedev(major, m);
        m_dirs[kname] = dir;
    };
    fs::path dir = m_tmp / "sys/block" / name;
    add(dir, name, minor, false, 0);
    bool digit = !name.empty() && name.back() >= '0' && name.back() <= '9';
    for (int n = 1; n <= partitions; ++n) {
        std::string part = name + (digit ? "p" : "") + std::to_string(n);
        add(dir / part, part, minor + n, true, n);
    }
}

void DiskTree::alias(const std::string& path, const std::string& target) {
    m_numbers[path] = m_numbers.at(target);
}

void DiskTree::not_a_block_device(const std::string& path) {
    m_not_block.insert(path);
}

void DiskTree::mount(const std::string& device, const std::string& mount_point,
                     const std::string& source) {
    dev_t n = number_of(device);
    m_mounts.push_back(fmt::format("{} 1 {}:{} / {} rw,relatime shared:1 - ext4 {} rw",
                                   m_next_mount_id++, major(n), minor(n), escaped(mount_point),
                                   escaped(source.empty() ? "/dev/" + device : source)));
    write_tables();
}

void DiskTree::mount_by_source(const std::string& device, const std::string& mount_point) {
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
}

void DiskTree::zfs(const std::string& output, int code, const std::string& err) {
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
        if (m_not_block.contains(path)) {
            return std::unexpected(Error::io(ENOTBLK));
        }
        auto it = m_numbers.find(path);
        if (it == m_numbers.end()) {
            return std::unexpected(Error::io(ENOENT));
        }
        return it->second;
    };
    p.claimable = [this](const std::string& path) -> Result<bool> {
        return !m_busy.contains(path);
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
