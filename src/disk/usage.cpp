#include "disk/usage.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "disk/discovery.hpp"
#include "system/which.hpp"
#include "util/dir_stream.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::disk {

namespace {

namespace fs = std::filesystem;

// What the host's tables say uses which device, read once for all disks.
struct Users {
    std::map<dev_t, std::string> mounts; // the first mount point of each device
    std::set<dev_t> swaps;
    std::map<dev_t, std::string> loops;   // the loop device over each device
    std::map<dev_t, std::string> pools;   // the pool of each device
    std::map<dev_t, std::string> openers; // "{pid} ({command})" of a process holding it open
    std::set<dev_t> probed;               // held open by udev's workers, which let go soon
};

// udev opens a disk briefly to probe it after every change event.
bool is_udev_prober(std::string_view comm) {
    return comm == "(udev-worker)" || comm == "systemd-udevd" || comm == "udevd" || comm == "blkid";
}

// One device the check covers: the disk or one of its partitions.
struct Device {
    std::string node; // /dev/{kernel name}
    dev_t number = 0;
    std::string dir; // its sysfs directory
};

// "read {path}: {os error}" for a file the check needs.
Error read_error(const std::string& path, const Error& e) {
    return e.context(fmt::format("read {}", path));
}

Result<std::vector<std::string>> list_dir(const std::string& path) {
    Dir dir(::opendir(path.c_str()));
    if (!dir) {
        return std::unexpected(Error::io(errno));
    }
    return read_dir_names(dir.get());
}

Result<void> read_mounts(const UsageProbe& probe, Users& users) {
    auto table = read_file(probe.mountinfo);
    if (!table) {
        return std::unexpected(read_error(probe.mountinfo, table.error()));
    }
    for (auto& entry : parse_mountinfo(*table)) {
        users.mounts.try_emplace(entry.number, entry.mount_point);
        // Some file systems (btrfs) show a number of their own in the table;
        // their source names the device.
        if (entry.source.starts_with("/")) {
            if (auto number = probe.device_number(entry.source)) {
                users.mounts.try_emplace(*number, entry.mount_point);
            }
        }
    }
    return {};
}

Result<void> read_swaps(const UsageProbe& probe, Users& users) {
    auto table = read_file(probe.swaps);
    if (!table) {
        if (table.error().os_code() == ENOENT) {
            return {}; // a kernel without swap
        }
        return std::unexpected(read_error(probe.swaps, table.error()));
    }
    for (const auto& name : parse_swaps(*table)) {
        // A swap file lives on a mounted file system, which the mounts cover.
        if (auto number = probe.device_number(name)) {
            users.swaps.insert(*number);
        }
    }
    return {};
}

// A loop device is identified with its backing by the device number the
// kernel keeps for the open backing file, not by the path it was bound
// through: that node may since be gone, or name another disk.
Result<void> read_loops(const UsageProbe& probe, Users& users) {
    const std::string block = probe.sys + "/block";
    auto names = list_dir(block);
    if (!names) {
        return std::unexpected(read_error(block, names.error()));
    }
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
        if (!name.starts_with("loop")) {
            continue;
        }
        std::error_code ec;
        if (!fs::exists(block + "/" + name + "/loop/backing_file", ec)) {
            continue; // not bound to anything
        }
        const std::string node = "/dev/" + name;
        auto backing = probe.loop_backing(node);
        if (!backing) {
            if (backing.error().os_code() == ENXIO) {
                continue; // unbound since
            }
            return fail("the backing of the loop device {} cannot be told — {}",
                        text::printable(node), backing.error().message());
        }
        if (*backing != 0) {
            users.loops.try_emplace(*backing, text::printable(name));
        }
    }
    return {};
}

// Every process but this one that holds a block device open, by the device
// number of each open descriptor (links followed, so a deleted or renamed
// node still counts).
Result<void> read_openers(const UsageProbe& probe, Users& users) {
    auto pids = list_dir(probe.proc);
    if (!pids) {
        return std::unexpected(read_error(probe.proc, pids.error()));
    }
    const std::string self = std::to_string(probe.self);
    for (const auto& pid : *pids) {
        if (!is_pid_name(pid) || pid == self) {
            continue;
        }
        const std::string fd_dir = probe.proc + "/" + pid + "/fd";
        auto fds = list_dir(fd_dir);
        if (!fds) {
            const int code = fds.error().os_code();
            if (code == ENOENT || code == ESRCH) {
                continue; // ended meanwhile
            }
            return std::unexpected(read_error(fd_dir, fds.error()));
        }
        std::optional<std::string> comm;
        for (const auto& fd : *fds) {
            auto number = probe.device_number(fd_dir + "/" + fd);
            if (!number || users.openers.contains(*number)) {
                continue; // no block device, or closed meanwhile
            }
            if (!comm) {
                auto text = read_file(probe.proc + "/" + pid + "/comm");
                comm = parse_comm(text ? *text : std::string());
            }
            users.openers.emplace(*number, fmt::format("{} ({})", pid, *comm));
            if (is_udev_prober(*comm)) {
                users.probed.insert(*number);
            }
        }
    }
    return {};
}

Result<void> read_pools(const UsageProbe& probe, Users& users) {
    std::error_code ec;
    if (!fs::exists(probe.sys + "/module/zfs", ec)) {
        return {}; // without the module no pool can be imported
    }
    if (probe.runner == nullptr) {
        return fail("zpool list -H -v -P cannot be run here: no runner was given");
    }
    const process::Wording wording{.name = process::Wording::Name::ProgramAndArgs};
    auto out = TRY(process::query_checked(
        *probe.runner, process::Command({"zpool", "list", "-H", "-v", "-P"}), wording));
    for (auto& device : parse_zpool_devices(out.out)) {
        if (auto number = probe.device_number(device.path)) {
            users.pools.try_emplace(*number, std::move(device.pool));
        }
    }
    return {};
}

Result<Users> read_users(const UsageProbe& probe) {
    Users users;
    TRY(read_mounts(probe, users));
    TRY(read_swaps(probe, users));
    TRY(read_loops(probe, users));
    TRY(read_pools(probe, users));
    TRY(read_openers(probe, users));
    return users;
}

Result<dev_t> read_device_number(const std::string& dir) {
    const std::string file = dir + "/dev";
    auto text = read_file(file);
    if (!text) {
        return std::unexpected(read_error(file, text.error()));
    }
    auto number = parse_device_number(text::trim(*text));
    if (!number) {
        return fail("parse {}: not a device number", file);
    }
    return *number;
}

// The disk at `dir` (or the partition, when it is one) and its partitions in
// partition order.
Result<std::vector<Device>> devices_of(const std::string& dir, const std::string& name,
                                       dev_t number) {
    std::vector<Device> out{{"/dev/" + name, number, dir}};
    std::error_code ec;
    if (fs::exists(dir + "/partition", ec)) {
        return out; // a partition has none of its own
    }
    auto entries = list_dir(dir);
    if (!entries) {
        return std::unexpected(read_error(dir, entries.error()));
    }
    std::vector<std::pair<std::uint64_t, Device>> parts;
    for (const auto& entry : *entries) {
        const std::string sub = dir + "/" + entry;
        if (!fs::exists(sub + "/partition", ec)) {
            continue;
        }
        auto index = read_u64(sub + "/partition");
        if (!index) {
            const Error& e = index.error();
            return std::unexpected(e.kind() == ErrorKind::Io ? read_error(sub + "/partition", e)
                                                             : e);
        }
        parts.push_back({*index, {"/dev/" + entry, TRY(read_device_number(sub)), sub}});
    }
    std::sort(parts.begin(), parts.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& part : parts) {
        out.push_back(std::move(part.second));
    }
    return out;
}

// What holder `holder` (an entry of a holders directory) is, as a use.
std::string holder_use(const std::string& holders_dir, const std::string& holder) {
    if (holder.starts_with("md")) {
        return fmt::format("is a member of the md array /dev/{}", text::printable(holder));
    }
    if (auto name = read_string(holders_dir + "/" + holder + "/dm/name")) {
        return fmt::format("is held by /dev/{} (device-mapper {})", text::printable(holder),
                           text::printable(*name));
    }
    return fmt::format("is held by /dev/{}", text::printable(holder));
}

// The first use of `d`, or nothing when it is free.
Result<std::optional<std::string>> use_of(const Device& d, const Users& users) {
    if (auto it = users.mounts.find(d.number); it != users.mounts.end()) {
        return fmt::format("{} is mounted at {}", d.node, text::printable(it->second));
    }
    if (users.swaps.contains(d.number)) {
        return fmt::format("{} is active swap", d.node);
    }
    const std::string holders_dir = d.dir + "/holders";
    auto holders = list_dir(holders_dir);
    if (!holders) {
        return std::unexpected(read_error(holders_dir, holders.error()));
    }
    if (!holders->empty()) {
        std::sort(holders->begin(), holders->end());
        return fmt::format("{} {}", d.node, holder_use(holders_dir, holders->front()));
    }
    if (auto it = users.loops.find(d.number); it != users.loops.end()) {
        return fmt::format("{} backs the loop device /dev/{}", d.node, it->second);
    }
    if (auto it = users.pools.find(d.number); it != users.pools.end()) {
        return fmt::format("{} belongs to the imported ZFS pool {}", d.node,
                           text::printable(it->second));
    }
    if (auto it = users.openers.find(d.number); it != users.openers.end()) {
        return fmt::format("{} is open in process {}", d.node, it->second);
    }
    return std::nullopt;
}

std::unexpected<Error> cannot_tell(std::string_view verb, const std::string& path,
                                   const Error& cause) {
    return fail("refusing to {} {}: cannot tell whether it is in use — {}", verb,
                text::printable(path), cause.message());
}

// The first use of the disk at sysfs `dir` or of one of its partitions.
Result<std::optional<std::string>> first_use(const std::string& dir, const std::string& name,
                                             dev_t number, const Users& users) {
    auto devices = TRY(devices_of(dir, name, number));
    for (const auto& d : devices) {
        auto use = TRY(use_of(d, users));
        if (use) {
            return use;
        }
    }
    return std::nullopt;
}

// Whether what keeps the disk from being free may pass by itself: udev probing
// it or one of its partitions (its workers hold the device open and its BSD
// lock shared for a moment after each change).
bool passing_use(const std::string& dir, const std::string& name, dev_t number, const Users& users,
                 const Result<Claim>& claim) {
    if (claim && claim->state == ClaimState::Locked) {
        return true;
    }
    auto devices = devices_of(dir, name, number);
    return devices && std::any_of(devices->begin(), devices->end(),
                                  [&](const Device& d) { return users.probed.contains(d.number); });
}

} // namespace

Result<void> DiskHold::reread_partitions() const {
    if (!m_fd) {
        return {};
    }
    if (::ioctl(m_fd.get(), BLKRRPART) != 0) {
        return fail_os("reread the partition table", errno);
    }
    return {};
}

Result<Claim> claim_disk(const std::string& node) {
    auto fd = sys::open(node, O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
    if (!fd) {
        if (fd.error().os_code() == EBUSY) {
            return Claim{ClaimState::Busy, nullptr};
        }
        return std::unexpected(fd.error());
    }
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return Claim{ClaimState::Locked, nullptr};
        }
        return std::unexpected(Error::io(errno));
    }
    return Claim{ClaimState::Held, std::make_shared<DiskHold>(std::move(*fd))};
}

Result<dev_t> loop_backing_device(const std::string& node) {
    auto fd = sys::open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!fd) {
        return std::unexpected(fd.error().context(fmt::format("open {}", text::printable(node))));
    }
    loop_info64 info{};
    if (::ioctl(fd->get(), LOOP_GET_STATUS64, &info) != 0) {
        return fail_os(fmt::format("read the loop status of {}", text::printable(node)), errno);
    }
    return static_cast<dev_t>(info.lo_rdevice);
}

std::optional<std::string> find_on_path(std::string_view name) {
    return system::PathWhich().find(name);
}

Result<void> await_partition_nodes(const std::vector<std::string>& nodes, const UsageProbe& probe) {
    constexpr auto k_bound = std::chrono::seconds(5);
    const auto deadline = std::chrono::steady_clock::now() + k_bound;
    if (probe.runner != nullptr && probe.find_program("udevadm")) {
        // udev's work on the new partitions (links, array assembly) done
        // first; its own failure or timeout leaves the nodes to decide.
        (void)probe.runner->query(process::Command({"udevadm", "settle", "--timeout=5"}));
    }
    for (const auto& node : nodes) {
        while (!stat_block_device(node)) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return fail("partition node {} did not appear within {} seconds of writing the "
                            "partition table",
                            text::printable(node), k_bound.count());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return {};
}

Result<std::vector<FreeDisk>> check_free(const std::vector<std::string>& paths,
                                         std::string_view verb, const UsageProbe& probe) {
    if (paths.empty()) {
        return std::vector<FreeDisk>{};
    }
    auto users = read_users(probe);
    if (!users) {
        return cannot_tell(verb, paths.front(), users.error());
    }
    std::vector<FreeDisk> out;
    for (const auto& path : paths) {
        const std::string shown = text::printable(path);
        auto number = probe.device_number(path);
        if (!number) {
            int code = number.error().os_code();
            if (code == ENOENT) {
                return std::unexpected(Error::device_not_found(shown));
            }
            if (code == ENOTBLK) {
                return fail("refusing to {} {}: not a block device", verb, shown);
            }
            return cannot_tell(verb, path, Error::io(code).context(fmt::format("stat {}", shown)));
        }
        for (const auto& earlier : out) {
            if (earlier.number == *number) {
                return fail("refusing to {} {}: it is {} again — name each disk once", verb, shown,
                            text::printable(earlier.path));
            }
        }
        auto entry = sysfs_device(probe.sys, *number);
        if (!entry) {
            return cannot_tell(verb, path, entry.error());
        }
        auto& [dir, name] = *entry;
        const std::string node = "/dev/" + name;
        // Held first, so that nothing can claim it between the check and the change.
        // A use found names the disk's user better than a failed claim does. A
        // probe by udev (after an earlier command changed the disk) is waited
        // out, for `probe.patience` at most.
        const auto deadline = std::chrono::steady_clock::now() + probe.patience;
        auto claim = probe.claim(node);
        auto use = first_use(dir, name, *number, *users);
        while (use && (*use || !claim || claim->state != ClaimState::Held) &&
               passing_use(dir, name, *number, *users, claim) &&
               std::chrono::steady_clock::now() < deadline) {
            if (claim) {
                claim->hold.reset();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            users = read_users(probe);
            if (!users) {
                return cannot_tell(verb, path, users.error());
            }
            claim = probe.claim(node);
            use = first_use(dir, name, *number, *users);
        }
        if (!use) {
            return cannot_tell(verb, path, use.error());
        }
        if (*use) {
            return fail("refusing to {} {}: {}", verb, shown, **use);
        }
        if (!claim) {
            return cannot_tell(verb, path, claim.error().context(fmt::format("open {}", shown)));
        }
        if (claim->state == ClaimState::Busy) {
            return fail("refusing to {} {}: the kernel reports it busy — it or one of its "
                        "partitions is held open exclusively",
                        verb, shown);
        }
        if (claim->state == ClaimState::Locked) {
            return fail("refusing to {} {}: another program holds its block-device lock — it is "
                        "being changed or probed now",
                        verb, shown);
        }
        std::optional<std::uint64_t> size;
        if (auto sectors = read_u64(dir + "/size")) {
            size = *sectors > UINT64_MAX / 512 ? UINT64_MAX : *sectors * 512;
        }
        out.push_back({path, name, *number, node, size, std::move(claim->hold)});
    }
    return out;
}

Result<void> recheck(const FreeDisk& disk, std::string_view verb, const UsageProbe& probe) {
    auto users = read_users(probe);
    if (!users) {
        return cannot_tell(verb, disk.path, users.error());
    }
    auto entry = sysfs_device(probe.sys, disk.number);
    if (!entry) {
        return cannot_tell(verb, disk.path, entry.error());
    }
    auto use = first_use(entry->first, entry->second, disk.number, *users);
    if (!use) {
        return cannot_tell(verb, disk.path, use.error());
    }
    if (*use) {
        return fail("refusing to {} {}: {}", verb, text::printable(disk.path), **use);
    }
    return {};
}

std::vector<std::string> md_arrays_holding(const std::string& name, const UsageProbe& probe) {
    std::vector<std::string> arrays;
    std::error_code ec;
    fs::path dir = fs::canonical(probe.sys + "/class/block/" + name, ec);
    if (ec) {
        return arrays;
    }
    auto devices = devices_of(dir.string(), name, 0);
    if (!devices) {
        return arrays;
    }
    for (const auto& d : *devices) {
        auto holders = list_dir(d.dir + "/holders");
        if (!holders) {
            continue;
        }
        std::sort(holders->begin(), holders->end());
        for (const auto& h : *holders) {
            if (h.starts_with("md") && std::find(arrays.begin(), arrays.end(), h) == arrays.end()) {
                arrays.push_back(h);
            }
        }
    }
    return arrays;
}

std::vector<MountEntry> parse_mountinfo(std::string_view table) {
    std::vector<MountEntry> out;
    for (auto line : text::split_lines(table)) {
        auto fields = text::fields(line, " ");
        // id parent major:minor root mount-point options [optional...] - type source options
        if (fields.size() < 5) {
            continue;
        }
        auto number = parse_device_number(fields[2]);
        if (!number) {
            continue;
        }
        MountEntry entry{*number, text::unescape_octal(fields[4]), {}};
        auto dash =
            std::find(fields.begin() + std::min<std::size_t>(fields.size(), 6), fields.end(), "-");
        if (fields.end() - dash >= 3) {
            entry.source = text::unescape_octal(dash[2]);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

std::vector<std::string> parse_swaps(std::string_view table) {
    std::vector<std::string> out;
    for (auto line : text::split_lines(table)) {
        auto fields = text::fields(line, " \t");
        if (fields.empty() || fields[0] == "Filename") {
            continue;
        }
        std::string name = text::unescape_octal(fields[0]);
        // The kernel marks an area whose file was removed.
        if (name.ends_with(" (deleted)")) {
            name.resize(name.size() - std::string_view(" (deleted)").size());
        }
        if (name.empty()) {
            continue; // the mark alone names no file
        }
        out.push_back(std::move(name));
    }
    return out;
}

std::vector<PoolDevice> parse_zpool_devices(std::string_view output) {
    std::vector<PoolDevice> out;
    std::optional<std::string> pool;
    for (auto line : text::split_lines(output)) {
        auto fields = text::fields(line, "\t");
        if (fields.empty()) {
            continue;
        }
        // A pool's line starts with its name; the lines of its vdevs and
        // devices start with a tab.
        if (line.front() != '\t') {
            pool = std::string(fields[0]);
            continue;
        }
        if (pool && fields[0].starts_with("/")) {
            out.push_back({*pool, std::string(fields[0])});
        }
    }
    return out;
}

std::string parse_comm(std::string_view text) {
    std::string_view name = text::trim(text);
    if (name.empty()) {
        return "?";
    }
    return text::printable(std::string(name));
}

bool is_pid_name(std::string_view name) {
    return !name.empty() && name.size() <= 10 &&
           std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<dev_t> parse_device_number(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    auto maj = text::parse_unsigned(text.substr(0, colon), UINT32_MAX);
    auto min = text::parse_unsigned(text.substr(colon + 1), UINT32_MAX);
    if (!maj || !min) {
        return std::nullopt;
    }
    return makedev(static_cast<unsigned>(*maj), static_cast<unsigned>(*min));
}

} // namespace vl::disk
