#include "boot/esp.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "util/dir.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::boot {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_target = "vorlune::install::esp";
// Kernel names of block devices: "vda2", "nvme0n1p2", "md127", "mmcblk0p1".
constexpr std::string_view k_device_punctuation = "-_.+:";
// Mount sources: "/dev/vda2", "/dev/md127", "/dev/disk/by-uuid/1A2B-3C4D".
constexpr std::string_view k_source_punctuation = "/-_.+:=@,";
constexpr std::string_view k_why = "the A/B menu finds its ESP at boot by the UUIDs of its file "
                                   "system and partitions";

// `dir`, or its nearest ancestor that exists.
fs::path existing_ancestor(const std::string& dir) {
    fs::path p(dir);
    std::error_code ec;
    while (!fs::exists(p, ec)) {
        fs::path parent = p.parent_path();
        if (parent.empty()) {
            parent = ".";
        }
        if (parent == p) {
            break;
        }
        p = parent;
    }
    return p;
}

// The kernel name a sysfs link leads to ("vda2" for .../block/vda/vda2).
Result<std::string> device_name(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    if (ec) {
        return fail_os(fmt::format("read {}", link.string()), ec.value());
    }
    std::string name = target.filename().string();
    if (name.empty() || text::first_outside_alphabet(name, k_device_punctuation)) {
        return fail("{} names the device {} — refusing a device name outside letters, digits "
                    "and - _ . + :",
                    link.string(), text::quote(name));
    }
    return name;
}

// One line of a sysfs attribute, trimmed.
Result<std::string> attribute(const fs::path& path) {
    auto content = dir::read_regular(AT_FDCWD, path.string(), 4096);
    if (!content) {
        return std::unexpected(content.error().context(fmt::format("read {}", path.string())));
    }
    return std::string(text::trim(text::lossy_utf8(*content)));
}

// The members of the md array whose sysfs directory is `md`, by kernel name,
// each checked to start with the array's data (metadata 0.90 or 1.0).
Result<std::vector<std::string>> raid1_members(const std::string& array, const fs::path& md) {
    const std::string level = TRY(attribute(md / "level"));
    if (level != "raid1") {
        return fail("/dev/{} is a {} array — GRUB can write the trial counter only through the "
                    "members of a RAID1 array",
                    array, text::printable(level));
    }
    std::vector<std::string> members;
    std::error_code ec;
    for (fs::directory_iterator it(md, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        if (!entry.starts_with("dev-")) {
            continue;
        }
        const std::string member = TRY(device_name(it->path() / "block"));
        const std::string offset = TRY(attribute(it->path() / "offset"));
        if (offset != "0") {
            return fail("/dev/{} of the array /dev/{} holds the file system at sector {} — GRUB "
                        "could not write the trial counter through it; the ESP array needs its "
                        "metadata at the end (0.90 or 1.0)",
                        member, array, text::printable(offset));
        }
        members.push_back(member);
    }
    if (ec) {
        return fail_os(fmt::format("read {}", md.string()), ec.value());
    }
    if (members.empty()) {
        return fail("the array /dev/{} has no members — {}", array, k_why);
    }
    std::sort(members.begin(), members.end());
    return members;
}

// What blkid finds on `device`; empty when it finds nothing (exit status 2).
Result<std::map<std::string, std::string>> probe(process::Runner& runner,
                                                 const std::string& device) {
    const process::Command cmd({"blkid", "-p", "-o", "export", device});
    auto ran = runner.query(cmd);
    const process::Wording wording{.name = process::Wording::Name::ProgramAndArgs,
                                   .detail = process::Wording::Detail::ExitAndStderr,
                                   .install_hint = true,
                                   .log_target = k_target};
    if (!ran) {
        return std::unexpected(process::describe_failure(cmd.argv, ran.error(), wording));
    }
    if (!ran->status.signaled && ran->status.code == 2) {
        return std::map<std::string, std::string>();
    }
    if (!ran->status.success()) {
        return std::unexpected(process::describe_failure(cmd.argv, *ran, wording));
    }
    return parse_blkid_export(ran->out);
}

// A UUID that may land in the menu: hexadecimal digits and '-' only.
Result<std::string> checked_uuid(const std::string& device, std::string_view what,
                                 const std::string& uuid) {
    if (uuid.empty()) {
        return fail("{} carries no {} — {}", device, what, k_why);
    }
    const auto bad = text::first_outside_alphabet(uuid, "-");
    const auto not_hex = std::find_if(uuid.begin(), uuid.end(), [](char c) {
        return !std::isxdigit(static_cast<unsigned char>(c)) && c != '-';
    });
    if (bad || not_hex != uuid.end()) {
        const std::size_t i = bad.value_or(static_cast<std::size_t>(not_hex - uuid.begin()));
        return fail("{} has the {} {}, which holds {} — the menu takes only hexadecimal digits "
                    "and - there",
                    device, what, text::quote(uuid), text::quote(text::char_at(uuid, i)));
    }
    if (uuid.size() > 64) {
        return fail("{} has a {} of {} characters — the menu takes at most 64 there", device, what,
                    uuid.size());
    }
    return uuid;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

} // namespace

std::optional<std::string> parse_mount_source(std::string_view mountinfo, std::string_view dev) {
    for (std::string_view line : text::split_lines(mountinfo)) {
        std::vector<std::string_view> fields;
        for (std::size_t start = 0; start <= line.size();) {
            const std::size_t sp = std::min(line.find(' ', start), line.size());
            fields.push_back(line.substr(start, sp - start));
            start = sp + 1;
        }
        // id parent major:minor root mount-point options [optional...] - type source super-options
        if (fields.size() < 10 || fields[2] != dev) {
            continue;
        }
        for (std::size_t i = 6; i + 2 < fields.size(); ++i) {
            if (fields[i] == "-") {
                return text::unescape_octal(fields[i + 2]);
            }
        }
    }
    return std::nullopt;
}

std::map<std::string, std::string> parse_blkid_export(std::string_view out) {
    std::map<std::string, std::string> fields;
    for (std::string_view line : text::split_lines(out)) {
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            continue;
        }
        fields.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return fields;
}

Result<EspIdentity> identify_esp(process::Runner& runner, const std::string& dir,
                                 const EspLookup& lookup) {
    const fs::path at = existing_ancestor(dir);
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) {
        return fail_os(fmt::format("stat {}", at.string()), errno);
    }
    const std::string dev = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    auto table = dir::read_regular(AT_FDCWD, lookup.mountinfo, 1 << 20);
    if (!table) {
        return std::unexpected(table.error().context(fmt::format("read {}", lookup.mountinfo)));
    }
    const std::optional<std::string> source = parse_mount_source(*table, dev);
    if (!source) {
        return fail("no mount in {} holds {} (device {}) — {}", lookup.mountinfo, dir, dev, k_why);
    }
    const std::string& device = *source;
    if (device.empty() || text::first_outside_alphabet(device, k_source_punctuation)) {
        return fail("the mount of {} names its device {} — refusing a device name outside "
                    "letters, digits and / - _ . + : = @ ,",
                    dir, text::quote(device));
    }
    EspIdentity id;
    std::vector<std::string> partitions;
    const fs::path sysdev = fs::path(lookup.sysfs) / "dev" / "block" / dev;
    std::error_code ec;
    if (fs::exists(sysdev / "md", ec)) {
        const std::string name = TRY(device_name(sysdev));
        for (const std::string& member : TRY(raid1_members(name, sysdev / "md"))) {
            partitions.push_back(dir::path_join(lookup.dev, member));
        }
    } else {
        partitions.push_back(device);
    }
    const auto fs_fields = TRY(probe(runner, device));
    const auto uuid = fs_fields.find("UUID");
    id.fs_uuid = TRY(checked_uuid(device, "file-system UUID",
                                  uuid == fs_fields.end() ? std::string() : uuid->second));
    for (const std::string& part : partitions) {
        const auto fields = part == device ? fs_fields : TRY(probe(runner, part));
        const auto entry = fields.find("PART_ENTRY_UUID");
        const std::string part_uuid = TRY(checked_uuid(
            part, "partition UUID", entry == fields.end() ? std::string() : entry->second));
        id.part_uuids.push_back(lower(part_uuid));
    }
    LOG_DEBUG(k_target, "{} is the file system {} on {}", dir, id.fs_uuid,
              fmt::join(id.part_uuids, " "));
    return id;
}

} // namespace vl::boot
