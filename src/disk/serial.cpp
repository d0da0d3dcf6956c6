/*
 * Resolves a disk's serial number by asking the Sources lookups in a fixed priority order and
 * taking the first non-blank answer, together with the lookup that gave it. SysSources answers
 * those lookups from udev properties, sysfs attribute files, and the lsblk and smartctl commands
 * run through the process runner. resolve tries the device first and then, for a partition, the
 * disk that holds it, found through the kernel's block class directory.
 */
#include "disk/serial.hpp"

#include <filesystem>
#include <vector>

#include "disk/udev.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::disk {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view k_target = "vorlune::disk::serial";
} // namespace

std::string device_node(const std::string& device) {
    // Anything that starts with "/" counts as a path already: "sda" becomes "/dev/sda", while
    // "/dev/mapper/x" is returned unchanged.
    if (device.starts_with("/")) {
        return device;
    }
    return "/dev/" + device;
}

std::optional<std::string> clean(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    std::string_view t = text::trim(*text);
    if (t.empty()) {
        return std::nullopt;
    }
    return std::string(t);
}

std::optional<Serial> resolve_chain(const Sources& sources, const std::string& device) {
    using Lookup = std::optional<std::string> (Sources::*)(const std::string&) const;
    // The array order is the priority, and each lookup is paired with the source recorded
    // alongside its answer.
    static constexpr std::pair<Lookup, SerialSource> k_chain[] = {
        {&Sources::udev_short, SerialSource::UdevShort},
        {&Sources::udev_long, SerialSource::UdevLong},
        {&Sources::sysfs, SerialSource::Sysfs},
        {&Sources::lsblk, SerialSource::Lsblk},
        {&Sources::smartctl, SerialSource::Smartctl},
    };
    for (const auto& [lookup, source] : k_chain) {
        // A whitespace-only answer cleans to nothing, so the chain moves on to the next lookup.
        if (auto value = clean((sources.*lookup)(device))) {
            LOG_DEBUG(k_target, "serial of {} from {}", device, serial_source_name(source));
            return Serial{std::move(*value), source};
        }
    }
    return std::nullopt;
}

std::optional<Serial> resolve(const Sources& sources, const std::string& device,
                              const std::string& class_root) {
    if (auto serial = resolve_chain(sources, device)) {
        return serial;
    }
    // This is reached only after all five lookups on the device itself have failed; a whole disk
    // has no "partition" file, so its lookups are not repeated.
    if (auto parent = parent_disk(device, class_root)) {
        return resolve_chain(sources, *parent);
    }
    return std::nullopt;
}

std::optional<std::string> parent_disk(const std::string& device, const std::string& class_root) {
    auto slash = device.rfind('/');
    std::string name = slash == std::string::npos ? device : device.substr(slash + 1);
    // An empty name would point at the class directory itself, whose parent is no disk.
    if (name.empty()) {
        return std::nullopt;
    }
    fs::path entry = fs::path(class_root) / name;
    std::error_code ec;
    // For "/dev/sda1" the name is "sda1", and only an entry whose directory has a "partition" file
    // is treated as a partition.
    if (!fs::exists(entry / "partition", ec)) {
        return std::nullopt;
    }
    // The class entry is a link into the device tree, such as ".../sda/sda1", so the parent
    // directory's name is the disk "sda".
    fs::path canonical = fs::canonical(entry, ec);
    if (ec) {
        return std::nullopt;
    }
    std::string parent = canonical.parent_path().filename().string();
    // A parent equal to the name itself is refused, so resolve never repeats the same lookups.
    if (parent.empty() || text::check_utf8(parent) || parent == name) {
        return std::nullopt;
    }
    return parent;
}

std::optional<std::string> SysSources::udev_short(const std::string& device) const {
    return udev_property(device, "ID_SERIAL_SHORT");
}

std::optional<std::string> SysSources::udev_long(const std::string& device) const {
    return udev_property(device, "ID_SERIAL");
}

std::optional<std::string> SysSources::sysfs(const std::string& device) const {
    std::string_view rest = device;
    // Every leading "/dev/" is stripped and then only the last component is kept, so
    // "/dev/mapper/foo" becomes "foo".
    while (rest.starts_with("/dev/")) {
        rest.remove_prefix(5);
    }
    auto slash = rest.rfind('/');
    if (slash != std::string_view::npos) {
        rest.remove_prefix(slash + 1);
    }
    if (rest.empty()) {
        return std::nullopt;
    }
    std::string base = m_block_root + "/" + std::string(rest);
    // The files are read in this order, and the first one that is readable and non-blank wins.
    for (const char* file : {"/serial", "/device/serial", "/device/wwid"}) {
        auto content = read_file(base + file);
        if (!content) {
            continue;
        }
        std::string_view t = text::trim(*content);
        if (!t.empty()) {
            return std::string(t);
        }
    }
    return std::nullopt;
}

std::optional<std::string> SysSources::lsblk(const std::string& device) const {
    process::Command cmd;
    // -d limits the query to the device itself rather than its children, -n drops the header, and
    // -o SERIAL selects that one column.
    cmd.argv = {"lsblk", "-dno", "SERIAL", device_node(device)};
    cmd.log_target = k_target;
    auto out = m_runner.query(cmd);
    // A command that could not run, or that exited unsuccessfully, answers nothing.
    if (!out || !out->success()) {
        return std::nullopt;
    }
    std::string t(text::trim(text::lossy_utf8(out->out)));
    if (t.empty()) {
        return std::nullopt;
    }
    return t;
}

std::optional<std::string> parse_smartctl_serial(std::string_view output) {
    constexpr std::string_view k_prefix = "Serial Number:";
    for (std::string_view line : text::split_lines(output)) {
        // A "Serial Number:" line with no value after it is passed over and the search goes on.
        if (!line.starts_with(k_prefix)) {
            continue;
        }
        std::string_view value = text::trim(line.substr(k_prefix.size()));
        if (!value.empty()) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> SysSources::smartctl(const std::string& device) const {
    process::Command cmd;
    cmd.argv = {"smartctl", "-i", device_node(device)};
    cmd.log_target = k_target;
    auto out = m_runner.query(cmd);
    // Unlike lsblk, the exit status is not checked; the output is parsed whenever the command ran
    // at all.
    if (!out) {
        return std::nullopt;
    }
    return parse_smartctl_serial(text::lossy_utf8(out->out));
}

} // namespace vl::disk
