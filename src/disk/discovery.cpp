/*
 * Enumerates block devices under a sysfs-style directory and builds a Disk record for each. A
 * Source supplies the names, the per-device attributes and the serial lookups. list_with calls
 * probe_with on each name in order and skips devices that fail, logging a warning. discover and
 * info point a SysSource at /sys/block. info first maps a path or link to a kernel name.
 */
#include "disk/discovery.hpp"

#include "disk/resolve.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <unistd.h>

#include "disk/manufacturer.hpp"
#include "disk/resolve.hpp"
#include "util/dir_stream.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::disk {

namespace {

constexpr std::string_view k_target = "vorlune::disk::discovery";

// The error_code overload reports an unreadable path as absent instead of throwing.
bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Device names that are never physical disks, whatever entries they have.
bool never_a_disk(std::string_view name) {
    return name.starts_with("loop") || name.starts_with("ram") || name.starts_with("dm-") ||
           name.starts_with("md");
}

// The last named component of a path: trailing slashes and "." steps do not
// count, and a path ending in ".." (or naming only the root) has none.
std::optional<std::string> last_component(std::string_view path) {
    // Keeps the last part that is neither empty nor ".". Examples: "/dev/sda/" gives "sda", "a/./"
    // gives "a", "sda/.." ends on ".." and gives nothing, and "/" gives nothing.
    std::string_view last;
    while (!path.empty()) {
        auto slash = path.find('/');
        std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (!part.empty() && part != ".") {
            last = part;
        }
    }
    if (last.empty() || last == "..") {
        return std::nullopt;
    }
    return std::string(last);
}

// An absent attribute becomes the empty string, as DeviceAttrs expects.
std::string first_present(std::optional<std::string> value) {
    return value.value_or("");
}

} // namespace

std::optional<std::string> read_string(const std::string& path) {
    auto content = read_file(path);
    if (!content) {
        return std::nullopt;
    }
    std::string_view t = text::trim(*content);
    if (t.empty()) {
        return std::nullopt;
    }
    return std::string(t);
}

Result<std::uint64_t> read_u64(const std::string& path) {
    std::string content = TRY(read_file(path));
    return parse_u64_attr(content, path);
}

Result<std::uint64_t> parse_u64_attr(std::string_view content, const std::string& path) {
    auto value = text::parse_u64(text::trim(content));
    if (!value) {
        return fail("parse {}: {}", path, value.error());
    }
    return *value;
}

// The runner-based SysSources is created once and shared, so copies of this source use the same
// lookups.
SysSource::SysSource(std::string root, process::Runner& runner)
    : m_root(std::move(root)), m_sources(std::make_shared<SysSources>(runner)) {}

SysSource::SysSource(std::string root, std::shared_ptr<const Sources> sources)
    : m_root(std::move(root)), m_sources(std::move(sources)) {}

Result<std::vector<std::string>> SysSource::list_block_device_names() const {
    Dir dir(::opendir(m_root.c_str()));
    if (!dir) {
        // errno is read right after opendir fails, before another call can change it.
        return std::unexpected(Error::io(errno));
    }
    auto entries = read_dir_names(dir.get());
    if (!entries) {
        return std::unexpected(entries.error());
    }
    std::vector<std::string> names;
    for (const std::string& raw : *entries) {
        // Names are converted with lossy_utf8 before filtering, and the converted form is what is
        // returned.
        std::string name = text::lossy_utf8(raw);
        if (never_a_disk(name)) {
            continue;
        }
        // Real disks have a `device` link; nvme and virtio disks are kept without one.
        if (!exists(m_root + "/" + name + "/device") && !name.starts_with("nvme") &&
            !name.starts_with("vd")) {
            continue;
        }
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Result<DeviceAttrs> SysSource::attrs(const std::string& name) const {
    std::string dir = m_root + "/" + name;
    DeviceAttrs a;
    // The size file counts 512-byte units. Above max/512 (36028797018963967) the product would
    // overflow, so it saturates at the largest uint64 instead.
    std::uint64_t sectors = TRY(read_u64(dir + "/size"));
    a.size_bytes = sectors > std::numeric_limits<std::uint64_t>::max() / 512
                       ? std::numeric_limits<std::uint64_t>::max()
                       : sectors * 512;
    auto rotational = read_u64(dir + "/queue/rotational");
    // A missing or malformed rotational file counts as not rotational rather than failing the
    // device.
    a.rotational = rotational && *rotational != 0;

    if (name.size() >= 4 && name.starts_with("nvme")) {
        a.bus = Bus::Nvme;
        a.model = first_present(read_string(dir + "/device/model"));
        return a;
    }
    if (name.starts_with("vd")) {
        a.bus = Bus::Virtual;
        a.model = read_string(dir + "/device/model").value_or("Virtio Block Device");
        return a;
    }
    std::error_code ec;
    // A device whose subsystem link contains "/scsi", or one that has a model file, is reported as
    // Sata. Anything else is Other with an empty vendor and model.
    auto subsystem = std::filesystem::read_symlink(dir + "/device/subsystem", ec);
    bool scsi = !ec && subsystem.string().find("/scsi") != std::string::npos;
    if (!scsi && !exists(dir + "/device/model")) {
        a.bus = Bus::Other;
        return a;
    }
    a.bus = Bus::Sata;
    a.vendor = first_present(read_string(dir + "/device/vendor"));
    a.model = first_present(read_string(dir + "/device/model"));
    return a;
}

Result<Disk> probe_with(const Source& source, const std::string& name) {
    // Attribute errors return here, before any serial lookup runs.
    DeviceAttrs a = TRY(source.attrs(name));
    auto serial = resolve(source.serial_sources(), name);
    if (!serial) {
        return std::unexpected(Error::serial_unresolvable(name));
    }
    Disk d;
    d.name = name;
    d.path = "/dev/" + name;
    d.bus = a.bus;
    d.size_bytes = a.size_bytes;
    d.rotational = a.rotational;
    d.manufacturer = from_vendor_and_model(a.vendor, a.model);
    d.model = std::move(a.model);
    d.serial = std::move(*serial);
    return d;
}

// Only an error from listing the names fails the whole call; per-device errors are logged and the
// device is left out.
Result<std::vector<Disk>> list_with(const Source& source) {
    std::vector<std::string> names = TRY(source.list_block_device_names());
    std::vector<Disk> disks;
    for (const std::string& name : names) {
        auto disk = probe_with(source, name);
        if (disk) {
            disks.push_back(std::move(*disk));
        } else if (disk.error().kind() == ErrorKind::SerialUnresolvable) {
            LOG_WARN(k_target, "skipping {}: serial unresolvable", name);
        } else {
            LOG_WARN(k_target, "skipping {}: {}", name, disk.error().message());
        }
    }
    return disks;
}

Result<std::vector<Disk>> discover(process::Runner& runner) {
    return list_with(SysSource("/sys/block", runner));
}

Result<Disk> info(process::Runner& runner, const std::string& path) {
    auto name = last_component(path);
    // Fails when the path has no usable last component or when check_utf8 reports on it.
    if (!name || text::check_utf8(*name)) {
        return std::unexpected(Error::invalid_device_path(path));
    }
    // A link (/dev/disk/by-id/...) names the disk it points to; what does
    // not resolve is looked up by its last component.
    std::string kernel_name(*name);
    // When the path resolves, the resolved kernel name replaces the last component, so a by-id
    // link names the disk it points to.
    if (auto resolved = resolve_block_device(path)) {
        kernel_name = resolved->name;
    }
    return probe_with(SysSource("/sys/block", runner), kernel_name);
}

} // namespace vl::disk
