/*
 * Turns a path naming a block device into the kernel's device behind it. The device number comes
 * from the injectable number lookup, which is stat on the live host. The resolved sysfs link
 * {sys}/dev/block/{major}:{minor} then gives the device's sysfs directory and kernel name, and a
 * "partition" file in that directory marks a partition. OS errors from the number lookup are
 * mapped to not-found, not-a-block-device, or an I/O error with context.
 */
#include "disk/resolve.hpp"

#include <cerrno>
#include <filesystem>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "disk/serial.hpp"
#include "util/text.hpp"

namespace vl::disk {

namespace fs = std::filesystem;

Result<dev_t> stat_block_device(const std::string& path) {
    // stat follows links, so a by-id link yields its target's number; st_rdev is the device the
    // node stands for.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(Error::io(errno));
    }
    if (!S_ISBLK(st.st_mode)) {
        return std::unexpected(Error::io(ENOTBLK));
    }
    return st.st_rdev;
}

Result<std::pair<std::string, std::string>> sysfs_device(const std::string& sys, dev_t number) {
    const std::string link = fmt::format("{}/dev/block/{}:{}", sys, major(number), minor(number));
    std::error_code ec;
    // Resolving follows the link to the real directory, whose last component is the kernel name,
    // for example ".../sda/sda1" giving "sda1".
    fs::path dir = fs::canonical(link, ec);
    if (ec) {
        return fail_os(fmt::format("resolve {}", link), ec.value());
    }
    return std::pair{dir.string(), dir.filename().string()};
}

Result<BlockDevice> resolve_block_device(const std::string& path, const std::string& sys,
                                         const DeviceNumberOf& number_of) {
    const std::string shown = text::printable(path);
    const std::string node = device_node(path);
    auto number = number_of(node);
    if (!number) {
        const int code = number.error().os_code();
        // ENOTDIR also means the path does not exist, as when one of its components is a regular
        // file.
        if (code == ENOENT || code == ENOTDIR) {
            return std::unexpected(Error::device_not_found(shown));
        }
        if (code == ENOTBLK) {
            return fail("{} is not a block device", shown);
        }
        return std::unexpected(Error::io(code).context(fmt::format("stat {}", shown)));
    }
    auto [dir, name] = TRY(sysfs_device(sys, *number));
    std::error_code ec;
    // An error while checking counts as absent, so the device is reported as a whole disk rather
    // than failing.
    const bool partition = fs::exists(dir + "/partition", ec);
    return BlockDevice{.path = path,
                       .name = name,
                       .node = "/dev/" + name,
                       .sys_dir = dir,
                       .number = *number,
                       .partition = partition};
}

} // namespace vl::disk
