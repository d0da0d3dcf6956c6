/*
 * Finds the file system and partitions behind an ESP directory. identify_esp stats the directory,
 * looks up its device number in the mount table through parse_mounts, and requires a mount whose
 * point is the canonical directory and whose root is "/". When sysfs shows that device as an md
 * array, raid1_members supplies the checked in-sync members; otherwise the mount source is the
 * only partition. blkid, run through the runner, gives the file-system UUID from the mount source
 * and a partition UUID from each partition, each passed through checked_uuid. The first failure
 * returns through TRY, and nothing is written.
 */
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

// Log target of the debug lines written during identification.
constexpr std::string_view k_target = "vorlune::install::esp";
// Kernel names of block devices: "vda2", "nvme0n1p2", "md127", "mmcblk0p1".
constexpr std::string_view k_device_punctuation = "-_.+:";
// Mount sources: "/dev/vda2", "/dev/md127", "/dev/disk/by-uuid/1A2B-3C4D".
constexpr std::string_view k_source_punctuation = "/-_.+:=@,";
// Appended to refusals that would leave the menu unable to find its ESP again.
constexpr std::string_view k_why = "the A/B menu finds its ESP at boot by the UUIDs of its file "
                                   "system and partitions";
// Where the next step usually is.
constexpr std::string_view k_usual = "the ESP is usually mounted at /boot/efi (pass --boot-dir "
                                     "/boot/efi)";

// The kernel name a sysfs link leads to ("vda2" for .../block/vda/vda2).
Result<std::string> device_name(const fs::path& link) {
    // canonical follows the sysfs links to the real device directory, so its last component is the
    // kernel name.
    std::error_code ec;
    const fs::path target = fs::canonical(link, ec);
    if (ec) {
        return fail_os(fmt::format("read {}", link.string()), ec.value());
    }
    std::string name = target.filename().string();
    // An empty name is refused too, so a bad name never gets joined into a /dev path.
    if (name.empty() || text::first_outside_alphabet(name, k_device_punctuation)) {
        return fail("{} names the device {} — refusing a device name outside letters, digits "
                    "and - _ . + :",
                    link.string(), text::quote(name));
    }
    return name;
}

// One line of a sysfs attribute, trimmed.
Result<std::string> attribute(const fs::path& path) {
    // Read with a limit of 4096 bytes, then decoded lossily and trimmed of its line end.
    auto content = dir::read_regular(AT_FDCWD, path.string(), 4096);
    if (!content) {
        return std::unexpected(content.error().context(fmt::format("read {}", path.string())));
    }
    return std::string(text::trim(text::lossy_utf8(*content)));
}

// The words of md's state of a member ("in_sync,write_mostly").
bool has_word(std::string_view state, std::string_view word) {
    // The loop runs while start <= size, so a final empty word is compared too. Trace for
    // "in_sync,write_mostly": end=7 gives "in_sync", then start=8. An empty state gives one empty
    // word.
    for (std::size_t start = 0; start <= state.size();) {
        const std::size_t end = std::min(state.find(',', start), state.size());
        if (state.substr(start, end - start) == word) {
            return true;
        }
        // Past the last word, end is size, so start becomes size+1 and the loop ends.
        start = end + 1;
    }
    return false;
}

// Refuses a member whose device node is not the device md names: a stale or
// stray node would have its own (or a byte copy's) partition UUID probed.
Result<void> check_member_node(const std::string& node, const fs::path& sysfs_block) {
    // The sysfs "dev" attribute is "major:minor", which is the same form `found` is built in, so
    // the two strings compare directly.
    const std::string wanted = TRY(attribute(sysfs_block / "dev"));
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) {
        return fail_os(fmt::format("stat {}", node), errno);
    }
    const std::string found = fmt::format("{}:{}", major(st.st_rdev), minor(st.st_rdev));
    // Refused both when the node is not a block device and when its number differs from the one md
    // lists.
    if (!S_ISBLK(st.st_mode) || found != wanted) {
        return fail("{} is not the device {} that md lists as a member (it is {}) — refusing to "
                    "bind the menu to what that node holds",
                    node, text::printable(wanted), S_ISBLK(st.st_mode) ? found : "no block device");
    }
    return {};
}

// The result of raid1_members. Only in_sync members are bound to the menu; left_out ones are
// reported.
struct Members {
    std::vector<std::string> in_sync;       // device paths, in name order
    std::vector<EspMemberLeftOut> left_out; // in name order
};

// The members of the md array whose sysfs directory is `md`: the active,
// in-sync ones by device path, each checked to start with the array's data
// (metadata 0.90 or 1.0) and to be the device its node names, and the others
// with md's state of them.
Result<Members> raid1_members(const std::string& array, const fs::path& md,
                              const std::string& dev_dir) {
    // The level is checked before the members are listed, so any other array fails at once.
    const std::string level = TRY(attribute(md / "level"));
    if (level != "raid1") {
        return fail("/dev/{} is a {} array — GRUB can write the trial counter only through the "
                    "members of a RAID1 array",
                    array, text::printable(level));
    }
    Members members;
    std::error_code ec;
    std::vector<fs::path> entries;
    // Iteration stops at the first error, which is reported after the loop. Only entries starting
    // with "dev-" are taken as members.
    for (fs::directory_iterator it(md, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with("dev-")) {
            entries.push_back(it->path());
        }
    }
    if (ec) {
        return fail_os(fmt::format("read {}", md.string()), ec.value());
    }
    // Directory order is unspecified; sorting makes the checks and the left_out list follow member
    // names.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& entry : entries) {
        const std::string member = TRY(device_name(entry / "block"));
        const std::string node = dir::path_join(dev_dir, member);
        const std::string state = TRY(attribute(entry / "state"));
        // A member is kept only with in_sync and with neither faulty nor spare. For example,
        // "in_sync,write_mostly" is kept, while "faulty" is recorded with its state and skipped.
        if (!has_word(state, "in_sync") || has_word(state, "faulty") || has_word(state, "spare")) {
            members.left_out.push_back({node, text::printable(state)});
            continue;
        }
        const std::string offset = TRY(attribute(entry / "offset"));
        // The offset is compared as text, so only exactly "0" passes.
        if (offset != "0") {
            return fail("/dev/{} of the array /dev/{} holds the file system at sector {} — GRUB "
                        "could not write the trial counter through it; the ESP array needs its "
                        "metadata at the end (0.90 or 1.0)",
                        member, array, text::printable(offset));
        }
        // Only the kept members get the node check; left-out ones are recorded unchecked.
        TRY(check_member_node(node, entry / "block"));
        members.in_sync.push_back(node);
    }
    // Tells an array with no members at all apart from one whose members were all left out.
    if (members.in_sync.empty()) {
        if (members.left_out.empty()) {
            return fail("the array /dev/{} has no members — {}", array, k_why);
        }
        return fail("the array /dev/{} has no active, in-sync member — {}", array, k_why);
    }
    // Entries were sorted by sysfs entry name; this orders the kept list by the joined node path.
    std::sort(members.in_sync.begin(), members.in_sync.end());
    return members;
}

// What blkid finds on `device`; empty when it finds nothing (exit status 2).
Result<std::map<std::string, std::string>> probe(process::Runner& runner,
                                                 const std::string& device) {
    // -p probes the device itself rather than a cache, and "-o export" prints KEY=VALUE lines for
    // parse_blkid_export.
    const process::Command cmd({"blkid", "-p", "-o", "export", device});
    auto ran = runner.query(cmd);
    const process::Wording wording{.name = process::Wording::Name::ProgramAndArgs,
                                   .detail = process::Wording::Detail::ExitAndStderr,
                                   .install_hint = true,
                                   .log_target = k_target};
    if (!ran) {
        return std::unexpected(process::describe_failure(cmd.argv, ran.error(), wording));
    }
    // The exit code means something only for a normal exit, so a signalled run goes on to the
    // failure path.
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
    // first_outside_alphabet catches characters outside letters, digits and '-', and the scan
    // catches letters beyond f. Trace for "12g4": bad is empty and not_hex is at 2, so i=2 and 'g'
    // is quoted.
    const auto not_hex = std::find_if(uuid.begin(), uuid.end(), [](char c) {
        return !std::isxdigit(static_cast<unsigned char>(c)) && c != '-';
    });
    if (bad || not_hex != uuid.end()) {
        const std::size_t i = bad.value_or(static_cast<std::size_t>(not_hex - uuid.begin()));
        return fail("{} has the {} {}, which holds {} — the menu takes only hexadecimal digits "
                    "and - there",
                    device, what, text::quote(uuid), text::quote(text::char_at(uuid, i)));
    }
    // The length is checked only after the characters pass.
    if (uuid.size() > 64) {
        return fail("{} has a {} of {} characters — the menu takes at most 64 there", device, what,
                    uuid.size());
    }
    return uuid;
}

// Only A-F are mapped, because checked UUIDs hold nothing but hex digits and '-'. For example,
// "1234-ABCD" becomes "1234-abcd". Only partition UUIDs pass through here.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

} // namespace

std::vector<MountLine> parse_mounts(std::string_view mountinfo, std::string_view dev) {
    std::vector<MountLine> found;
    for (std::string_view line : text::split_lines(mountinfo)) {
        std::vector<std::string_view> fields;
        // Splits on single spaces and keeps empty fields; mountinfo writes spaces inside a field
        // as octal escapes, so fields never hold one.
        for (std::size_t start = 0; start <= line.size();) {
            const std::size_t sp = std::min(line.find(' ', start), line.size());
            fields.push_back(line.substr(start, sp - start));
            start = sp + 1;
        }
        // id parent major:minor root mount-point options [optional...] - type source super-options
        if (fields.size() < 10 || fields[2] != dev) {
            continue;
        }
        // Optional fields start at 6; i+2 < size guarantees that type and source follow the "-". A
        // line without the separator adds nothing.
        for (std::size_t i = 6; i + 2 < fields.size(); ++i) {
            if (fields[i] == "-") {
                found.push_back(MountLine{.dev = std::string(dev),
                                          .root = text::unescape_octal(fields[3]),
                                          .point = text::unescape_octal(fields[4]),
                                          .type = text::unescape_octal(fields[i + 1]),
                                          .source = text::unescape_octal(fields[i + 2])});
                break;
            }
        }
    }
    return found;
}

std::optional<std::string> parse_mount_source(std::string_view mountinfo, std::string_view dev) {
    // The first matching line in table order wins.
    auto mounts = parse_mounts(mountinfo, dev);
    if (mounts.empty()) {
        return std::nullopt;
    }
    return std::move(mounts.front().source);
}

std::map<std::string, std::string> parse_blkid_export(std::string_view out) {
    std::map<std::string, std::string> fields;
    for (std::string_view line : text::split_lines(out)) {
        const auto eq = line.find('=');
        // Splits at the first '=', so "LABEL=a=b" gives key LABEL and value "a=b". A line without
        // a key is skipped.
        if (eq == std::string_view::npos || eq == 0) {
            continue;
        }
        // insert_or_assign lets a later line with the same key replace the earlier one.
        fields.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    }
    return fields;
}

Result<EspIdentity> identify_esp(process::Runner& runner, const std::string& dir,
                                 const EspLookup& lookup) {
    struct stat st {};
    // stat follows links, so st_dev is the file system that holds the directory itself.
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            return fail("{} does not exist — the A/B slots go at the root of the ESP's file "
                        "system: {}",
                        dir, k_usual);
        }
        return fail_os(fmt::format("stat {}", dir), errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail("{} is not a directory — {}", dir, k_usual);
    }
    std::error_code ec;
    // Canonical, so a directory reached through a link or "..", or with a trailing separator,
    // still equals its mount point.
    const std::string at = fs::canonical(dir, ec).string();
    if (ec) {
        return fail_os(fmt::format("resolve {}", dir), ec.value());
    }
    // The same "major:minor" form as the third field of mountinfo, which parse_mounts compares
    // against.
    const std::string dev = fmt::format("{}:{}", major(st.st_dev), minor(st.st_dev));
    // The mount table is read with a limit of 1 << 20 bytes (1 MiB).
    auto table = dir::read_regular(AT_FDCWD, lookup.mountinfo, 1 << 20);
    if (!table) {
        return std::unexpected(table.error().context(fmt::format("read {}", lookup.mountinfo)));
    }
    const std::vector<MountLine> mounts = parse_mounts(*table, dev);
    if (mounts.empty()) {
        return fail("no mount in {} holds {} (device {}) — {}", lookup.mountinfo, dir, dev, k_why);
    }
    // A bind mount of a subdirectory shows a root other than "/", so both conditions are needed.
    const auto here = std::find_if(mounts.begin(), mounts.end(), [&](const MountLine& m) {
        return m.point == at && m.root == "/";
    });
    if (here == mounts.end()) {
        // Named where the file system's root is mounted, when it is.
        const auto root = std::find_if(mounts.begin(), mounts.end(),
                                       [](const MountLine& m) { return m.root == "/"; });
        if (root != mounts.end()) {
            return fail("{} is not the root of its file system: {} is mounted at {} — GRUB looks "
                        "for the slots in /vorlune/ from that root; pass --boot-dir {}",
                        dir, text::quote(root->source), text::quote(root->point),
                        text::printable(root->point));
        }
        return fail("{} is not the root of its file system {} — GRUB looks for the slots in "
                    "/vorlune/ from that root; {}",
                    dir, text::quote(mounts.front().source), k_usual);
    }
    const std::string& device = here->source;
    // The source is checked before it reaches blkid, the messages and the partition list.
    if (device.empty() || text::first_outside_alphabet(device, k_source_punctuation)) {
        return fail("the mount of {} names its device {} — refusing a device name outside "
                    "letters, digits and / - _ . + : = @ ,",
                    dir, text::quote(device));
    }
    EspIdentity id;
    std::vector<std::string> partitions;
    const fs::path sysdev = fs::path(lookup.sysfs) / "dev" / "block" / dev;
    // Whether an md directory exists under /sys/dev/block/<major:minor> decides between array and
    // plain partition; exists returns false on an error, so that case is treated as a plain
    // partition.
    if (fs::exists(sysdev / "md", ec)) {
        const std::string name = TRY(device_name(sysdev));
        Members members = TRY(raid1_members(name, sysdev / "md", lookup.dev));
        partitions = std::move(members.in_sync);
        id.left_out = std::move(members.left_out);
        for (const auto& left : id.left_out) {
            LOG_DEBUG(k_target, "{} of /dev/{} is left out of the menu: md has it {}", left.member,
                      name, left.state);
        }
    } else {
        partitions.push_back(device);
    }
    // The file-system UUID is probed on the mount source, which is the array itself when md is
    // used.
    const auto fs_fields = TRY(probe(runner, device));
    const auto uuid = fs_fields.find("UUID");
    // When blkid reports no TYPE, the mount table's type names the file system in the message.
    if (uuid == fs_fields.end() || uuid->second.empty()) {
        const auto type = fs_fields.find("TYPE");
        return fail("{} ({}) carries no file-system UUID — {}; {}", device,
                    text::printable(type == fs_fields.end() ? here->type : type->second), k_why,
                    k_usual);
    }
    id.fs_uuid = TRY(checked_uuid(device, "file-system UUID", uuid->second));
    for (const std::string& part : partitions) {
        // When the partition is the mount source itself, the earlier probe is reused instead of
        // running blkid again.
        const auto fields = part == device ? fs_fields : TRY(probe(runner, part));
        const auto entry = fields.find("PART_ENTRY_UUID");
        if (entry == fields.end() || entry->second.empty()) {
            return fail("{} carries no partition UUID — {}; {}", part, k_why, k_usual);
        }
        id.part_uuids.push_back(lower(TRY(checked_uuid(part, "partition UUID", entry->second))));
    }
    LOG_DEBUG(k_target, "{} is the file system {} on {}", dir, id.fs_uuid,
              fmt::join(id.part_uuids, " "));
    return id;
}

} // namespace vl::boot
