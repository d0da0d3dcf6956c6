// A host's view of its block devices, built in a temp directory for the
// in-use check: sysfs entries of disks and partitions with their holders, a
// mount table, a swap table, loop devices, and tables standing in for stat
// and the exclusive open. Every disk starts free; nothing reaches a device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/types.h>

#include "disk/usage.hpp"
#include "support/fake_runner.hpp"
#include "support/support.hpp"

namespace vl::test {

class DiskTree {
  public:
    DiskTree();
    DiskTree(const DiskTree&) = delete;
    DiskTree& operator=(const DiskTree&) = delete;

    // Adds disk /dev/{name} as major:minor with `partitions` partitions
    // (minors minor+1 ..., named {name}{n}, or {name}p{n} after a digit).
    void add_disk(const std::string& name, unsigned major, unsigned minor, int partitions = 0);
    // Another path for the device at `target` (a link such as /dev/disk/by-id/...).
    void alias(const std::string& path, const std::string& target);
    // Something that exists but is no block device.
    void not_a_block_device(const std::string& path);

    // `device` (a kernel name) mounted at `mount_point` (written escaped as
    // the kernel does), with `source` as the mount source.
    void mount(const std::string& device, const std::string& mount_point,
               const std::string& source = "");
    // A mount of a device number of its own (as btrfs shows) whose source names `device`.
    void mount_by_source(const std::string& device, const std::string& mount_point);
    // `device` active as swap.
    void swap(const std::string& device);
    // `holder` (dm-0, md127, ...) holds `device`; a device-mapper holder may have a name.
    void hold(const std::string& device, const std::string& holder,
              const std::optional<std::string>& dm_name = std::nullopt);
    // Loop device `loop` (loop5) bound to /dev/{device}.
    void loop_over(const std::string& loop, const std::string& device);
    // Loop device `loop` bound through a node that was deleted since
    // (`backing_file` says "{path} (deleted)"), the kernel still knowing the
    // device number `backing` (0 for a regular file).
    void loop_over_deleted(const std::string& loop, const std::string& path, dev_t backing);
    // Loop device `loop` bound, its backing not to be told (the status fails with `code`).
    void loop_unresolvable(const std::string& loop, int code);
    // Process `pid` (command `comm`) holds `device` (a kernel name) open as
    // descriptor `fd`.
    void open_by(int pid, const std::string& comm, const std::string& device, int fd = 3);
    // The size of disk `device` in bytes (every disk starts at 1 TiB).
    void resize(const std::string& device, std::uint64_t bytes);
    // Another program holds the block-device lock of `node`.
    void locked(const std::string& node);
    // `program` is not on the search path (every other one is).
    void missing_program(const std::string& program);
    // Programs are looked up on PATH as it is, as on the live host.
    void use_search_path() { m_search_path = true; }
    // The partition node `node` never appears after a table is written.
    void never_appears(const std::string& node);
    // Every list of nodes that was waited for.
    const std::vector<std::vector<std::string>>& awaited() const { return *m_awaited; }
    // The zfs module is loaded; zpool answers `output` (exit `code`, `err`).
    void zfs(const std::string& output, int code = 0, const std::string& err = "");
    // The zfs module is loaded but zpool cannot be started.
    void zfs_without_zpool();
    // The exclusive open of `path` finds it busy.
    void busy(const std::string& path);

    // Where the check reads all of the above.
    disk::UsageProbe probe();
    // Every zpool command line the check ran.
    const std::vector<std::vector<std::string>>& zpool_calls() const { return m_zpool.calls(); }
    const fs::path& root() const { return m_tmp.path(); }
    // The sysfs directory of kernel name `device`.
    fs::path dir_of(const std::string& device) const;
    // The device number of kernel name `device`.
    dev_t number_of(const std::string& device) const;

    // Files the check reads, to make them unreadable or odd.
    fs::path mountinfo_file() const { return m_tmp / "mountinfo"; }
    fs::path swaps_file() const { return m_tmp / "swaps"; }

  private:
    void write_tables();
    TempDir m_tmp;
    std::map<std::string, dev_t> m_numbers; // path -> number
    std::map<std::string, fs::path> m_dirs; // kernel name -> sysfs dir
    std::set<std::string> m_not_block;
    std::set<std::string> m_busy;
    std::set<std::string> m_locked;
    std::set<std::string> m_missing_programs;
    std::set<std::string> m_never;
    bool m_search_path = false;
    std::map<std::string, Result<dev_t>> m_loops; // node -> backing
    std::shared_ptr<std::vector<std::vector<std::string>>> m_awaited =
        std::make_shared<std::vector<std::vector<std::string>>>();
    std::vector<std::string> m_mounts;
    std::vector<std::string> m_swaps;
    int m_next_mount_id = 100;
    unsigned m_anonymous_minor = 60;
    std::optional<process::RunResult> m_zpool_answer;
    FakeRunner m_zpool;
};

} // namespace vl::test
