#include "prepare/partition.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "prepare/disks.hpp"
#include "util/text.hpp"

namespace vl::prepare {

namespace {

constexpr std::size_t k_short_len = 24;

bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// `items` as one line for a person; a name may hold any bytes.
std::string joined(const std::vector<std::string>& items) {
    return text::lossy_utf8(text::join(items, ", "));
}

// The sgdisk runs that lay out one disk, after its table was zapped.
std::vector<std::vector<std::string>> layout_runs(const DiskPlan& d, const std::string& esp_size) {
    if (d.layout == Layout::CryptOnly) {
        return {
            {"--new=1:0:0", "--typecode=1:8309", "--change-name=1:" + d.crypt_name, d.held.node}};
    }
    return {
        {"--new=1:1M:+1M", "--typecode=1:EF02", "--change-name=1:" + d.bios_name.value_or(""),
         d.held.node},
        {"--new=2:0:" + esp_size, "--typecode=2:EF00", "--change-name=2:" + d.esp_name.value_or(""),
         d.held.node},
        {"--new=3:0:0", "--typecode=3:8309", "--change-name=3:" + d.crypt_name, d.held.node},
    };
}

constexpr std::uint64_t k_sector = 512;
constexpr std::uint64_t k_align = (1ull << 20) / k_sector; // sgdisk aligns starts to 1 MiB
constexpr std::uint64_t k_gpt_tail = 34;                   // the backup table at the end
constexpr std::uint64_t k_mib = 1ull << 20;

std::uint64_t align_up(std::uint64_t sector) {
    return (sector + k_align - 1) / k_align * k_align;
}

std::uint64_t mib_up(std::uint64_t bytes) {
    return (bytes + k_mib - 1) / k_mib;
}

// The ESP size as sgdisk reads it: a length after "+", else the end
// position; sectors without a unit, binary K to P with one.
struct EspSize {
    bool relative = true;
    std::uint64_t sectors = 0;
};

EspSize parse_esp_size(std::string_view size) {
    EspSize out;
    out.relative = size.starts_with('+');
    if (out.relative) {
        size.remove_prefix(1);
    }
    unsigned shift = 0;
    if (!size.empty()) {
        auto unit = std::string_view("KMGTP").find(size.back());
        if (unit != std::string_view::npos) {
            shift = 10 * static_cast<unsigned>(unit + 1);
            size.remove_suffix(1);
        }
    }
    const std::uint64_t n = text::parse_u64(size).value_or(0);
    if (shift == 0) {
        out.sectors = n;
    } else {
        const unsigned bits = shift - 9; // bytes to 512-byte sectors
        out.sectors = n > (UINT64_MAX >> bits) ? UINT64_MAX : n << bits;
    }
    return out;
}

// Refuses a layout that does not fit a disk of `bytes`: BIOS boot at 1 MiB,
// the ESP after it, and at least k_min_data_bytes for the data partition
// before the backup table.
Result<void> check_fits(const DiskPlan& d, std::uint64_t bytes, const std::string& esp_size) {
    const std::uint64_t total = bytes / k_sector;
    const std::uint64_t data_min = k_min_data_bytes / k_sector;
    const std::string shown = text::printable(d.device);
    std::uint64_t data_start = k_align; // CryptOnly: the whole disk from 1 MiB
    if (d.layout == Layout::Full) {
        const std::uint64_t esp_start = 2 * k_align; // after BIOS boot, 1 MiB long at 1 MiB
        const EspSize esp = parse_esp_size(esp_size);
        std::uint64_t esp_end = 0; // the last sector of the ESP
        if (esp.relative) {
            esp_end =
                esp.sectors > UINT64_MAX - esp_start ? UINT64_MAX : esp_start + esp.sectors - 1;
        } else {
            esp_end = esp.sectors;
            if (esp_end <= esp_start) {
                return fail("refusing to partition {}: an ESP ending at {} would end before it "
                            "starts at 2 MiB, after BIOS boot",
                            shown, esp_size);
            }
        }
        data_start = esp_end == UINT64_MAX ? UINT64_MAX : align_up(esp_end + 1);
        const std::uint64_t room = total > k_gpt_tail + data_min + esp_start
                                       ? (total - k_gpt_tail - data_min - esp_start) / k_align
                                       : 0; // whole MiB the ESP can have
        if (data_start > total || total - data_start < data_min + k_gpt_tail) {
            const std::uint64_t need =
                data_start > UINT64_MAX / k_sector - data_min - k_gpt_tail
                    ? UINT64_MAX / k_mib
                    : mib_up((data_start + data_min + k_gpt_tail) * k_sector);
            return fail("refusing to partition {}: the layout does not fit its {} MiB — BIOS "
                        "boot, an ESP of {} and at least {} MiB for the data partition need {} "
                        "MiB; {}",
                        shown, bytes / k_mib, esp_size, k_min_data_bytes / k_mib, need,
                        room == 0 ? std::string("no ESP fits on it")
                                  : fmt::format("an ESP of at most +{}M fits", room));
        }
        return {};
    }
    if (total < data_start + data_min + k_gpt_tail) {
        return fail("refusing to partition {}: the layout does not fit its {} MiB — a data "
                    "partition of at least {} MiB needs {} MiB",
                    shown, bytes / k_mib, k_min_data_bytes / k_mib,
                    mib_up((data_start + data_min + k_gpt_tail) * k_sector));
    }
    return {};
}

// Every program the real run starts, in the order it starts them.
constexpr std::array<std::string_view, 4> k_programs{"sgdisk", "mdadm", "wipefs", "mkfs.vfat"};

Result<void> check_programs(const disk::UsageProbe& probe) {
    std::vector<std::string> missing;
    for (auto program : k_programs) {
        if (!probe.find_program(program)) {
            missing.emplace_back(program);
        }
    }
    if (missing.empty()) {
        return {};
    }
    return fail("refusing to partition: {} not found on the search path — the layout runs "
                "sgdisk, mdadm (the ESP is a RAID1 array), wipefs and mkfs.vfat",
                text::join(missing, ", "));
}

} // namespace

std::string short_serial(const std::string& serial) {
    // Work on characters, not bytes: one non-ASCII character becomes one "-".
    std::string valid = text::lossy_utf8(serial);
    std::string out;
    for (std::size_t i = 0; i < valid.size() && out.size() < k_short_len; ++i) {
        auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x80) {
            out += is_ascii_alnum(c) ? static_cast<char>(c) : '-';
            continue;
        }
        out += '-';
        while (i + 1 < valid.size() && (static_cast<unsigned char>(valid[i + 1]) & 0xC0) == 0x80) {
            ++i;
        }
    }
    return out;
}

bool is_esp_size(std::string_view size) {
    if (size.starts_with('+')) {
        size.remove_prefix(1);
    }
    if (!size.empty() && std::string_view("KMGTP").find(size.back()) != std::string_view::npos) {
        size.remove_suffix(1);
    }
    // parse_unsigned would take a second "+".
    if (size.empty() || size.front() == '+') {
        return false;
    }
    auto n = text::parse_u64(size);
    return n && *n > 0;
}

std::string esp_size_refusal(std::string_view size) {
    return fmt::format("invalid ESP size {} — give a size such as +512M (sectors, or K, M, G, T "
                       "or P)",
                       text::quote(size));
}

bool is_plain_array_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

Result<PartitionPlan> plan_partitions(const std::vector<std::string>& disks,
                                      const std::vector<std::string>& esp_serials,
                                      const std::string& esp_array, const std::string& esp_size,
                                      const SerialOf& serial_of, const disk::UsageProbe& probe) {
    if (disks.empty()) {
        return fail("no disks supplied to partition()");
    }
    if (!is_plain_array_name(esp_array)) {
        // "/dev/md/../sda" would make mkfs.vfat format a pool disk.
        return fail("invalid ESP array name {} — it must be a plain name under /dev/md",
                    text::quote(esp_array));
    }
    if (!is_esp_size(esp_size)) {
        // sgdisk would refuse it only after every table before it was zapped.
        return fail(Error::other(esp_size_refusal(esp_size)));
    }
    auto nodes = TRY(disk_nodes(disks));
    auto free = TRY(disk::check_free(nodes, "partition", probe));
    PartitionPlan out;
    for (auto& disk : free) {
        const std::string& device = disk.path;
        std::string serial = TRY(serial_of(device));
        std::string short_name = short_serial(serial);
        bool full = esp_serials.empty() ||
                    std::find(esp_serials.begin(), esp_serials.end(), serial) != esp_serials.end();
        DiskPlan d;
        d.device = device;
        d.name = disk.name;
        d.serial = serial;
        d.crypt_name = "crypt-" + short_name;
        if (full) {
            d.bios_name = "bios-boot";
            d.esp_name = "esp-" + short_name;
            d.layout = Layout::Full;
            d.crypt_part = 3;
        } else {
            d.layout = Layout::CryptOnly;
            d.crypt_part = 1;
        }
        if (!disk.size_bytes) {
            return fail("refusing to partition {}: its size cannot be read",
                        text::printable(device));
        }
        TRY(check_fits(d, *disk.size_bytes, esp_size));
        d.held = std::move(disk);
        out.disks.push_back(std::move(d));
    }
    bool any_full = std::any_of(out.disks.begin(), out.disks.end(),
                                [](const DiskPlan& d) { return d.layout == Layout::Full; });
    if (!any_full) {
        std::vector<std::string> serials;
        for (const auto& d : out.disks) {
            serials.push_back(
                fmt::format("{} ({})", text::printable(d.serial), text::printable(d.device)));
        }
        return fail("no boot-capable (ESP) disk in the topology — at least one data/spare disk "
                    "must carry the ESP; no --esp-serial names a serial of the disks given: {}",
                    text::join(serials, ", "));
    }
    TRY(check_programs(probe));
    out.esp_array = esp_array;
    out.esp_size = esp_size;
    return out;
}

Result<PartitionOutcome> partition_disks(const PartitionPlan& plan, process::Runner& runner,
                                         const disk::UsageProbe& probe) {
    const process::Wording wording{.name = process::Wording::Name::ProgramAndArgs,
                                   .detail = process::Wording::Detail::ExitAndBothOutputs,
                                   .install_hint = true,
                                   .log_target = k_partition_log_target};
    auto run = [&](std::vector<std::string> argv) -> Result<void> {
        TRY(process::run_checked(runner, process::Command(std::move(argv)), wording));
        return {};
    };
    PartitionOutcome out;
    for (std::size_t i = 0; i < plan.disks.size(); ++i) {
        const DiskPlan& d = plan.disks[i];
        if (i > 0) {
            TRY(disk::recheck(d.held, "partition", probe));
        }
        TRY(run({"sgdisk", "--zap-all", d.held.node}));
        for (auto& args : layout_runs(d, plan.esp_size)) {
            args.insert(args.begin(), "sgdisk");
            TRY(run(std::move(args)));
        }
        process::when_made(runner, [&] { reread_partitions(d.held, k_partition_log_target); });
        out.disks_partitioned.push_back(d.device);
        if (d.layout == Layout::Full) {
            out.esp_members.push_back(partition_kpath(d.held.node, 2));
        }
        out.crypt_members.push_back(partition_kpath(d.held.node, d.crypt_part));
    }
    std::string array = "/dev/md/" + plan.esp_array;

    // The tables are written: the disks are let go so that udev reads the
    // new partitions and mdadm and md can claim the ESP members, and nothing
    // touches a partition before its node is there.
    for (const auto& d : plan.disks) {
        if (d.held.hold) {
            d.held.hold->release();
        }
    }
    Result<void> appeared;
    process::when_made(runner, [&] {
        std::vector<std::string> nodes = out.esp_members;
        nodes.insert(nodes.end(), out.crypt_members.begin(), out.crypt_members.end());
        appeared = probe.await_nodes(nodes, probe);
    });
    TRY(std::move(appeared));

    // The new partitions may carry the signatures of an earlier array, which
    // udev assembles as soon as they appear: stop those arrays, and only
    // those (the disks held no array before). What is found depends on the
    // new tables, so a dry run names the step instead. Leftovers of earlier
    // arrays are cleared on a best-effort basis: a failure here usually
    // means there was nothing to clear.
    TRY(runner.change(fmt::format("mdadm --stop each md array that holds a partition of {}",
                                  joined(out.disks_partitioned)),
                      [&]() -> Result<void> {
                          std::vector<std::string> arrays;
                          for (const auto& d : plan.disks) {
                              for (auto& md : disk::md_arrays_holding(d.name, probe)) {
                                  if (std::find(arrays.begin(), arrays.end(), md) == arrays.end()) {
                                      arrays.push_back(std::move(md));
                                  }
                              }
                          }
                          for (const auto& md : arrays) {
                              (void)run({"mdadm", "--stop", "/dev/" + md});
                          }
                          return {};
                      }));
    for (const auto& member : out.esp_members) {
        (void)run({"mdadm", "--zero-superblock", member});
        (void)run({"wipefs", "-a", member});
    }

    // Metadata 0.90 sits at the end of the partition, so firmware reads each
    // member as a plain FAT32 ESP.
    std::vector<std::string> create{"mdadm",
                                    "--create",
                                    array,
                                    "--level=1",
                                    "--metadata=0.90",
                                    fmt::format("--raid-devices={}", out.esp_members.size()),
                                    "--force",
                                    "--run"};
    create.insert(create.end(), out.esp_members.begin(), out.esp_members.end());
    TRY(run(std::move(create)));
    TRY(run({"mkfs.vfat", "-F32", "-n", k_vfat_label, array}));

    out.esp_array_path = array;
    out.vfat_label = k_vfat_label;
    return out;
}

std::string partition_kpath(const std::string& device, std::uint8_t number) {
    std::string as_text = text::lossy_utf8(device);
    bool needs_p = as_text.find("nvme") != std::string::npos ||
                   as_text.find("mmcblk") != std::string::npos ||
                   as_text.find("loop") != std::string::npos;
    return device + (needs_p ? "p" : "") + std::to_string(number);
}

Json to_json(const PartitionOutcome& o) {
    Json j = Json::object();
    j["disks_partitioned"] = o.disks_partitioned;
    j["esp_array_path"] = o.esp_array_path;
    j["esp_members"] = o.esp_members;
    j["crypt_members"] = o.crypt_members;
    j["vfat_label"] = o.vfat_label;
    j["dry_run"] = o.dry_run;
    return j;
}

std::string render_text(const PartitionOutcome& o) {
    std::string out = fmt::format("partitioned {} disk(s)\n", o.disks_partitioned.size());
    for (const auto& disk : o.disks_partitioned) {
        out += fmt::format("  {}\n", text::lossy_utf8(disk));
    }
    out += fmt::format("ESP array: {} (members: {})\n", text::lossy_utf8(o.esp_array_path),
                       joined(o.esp_members));
    out += fmt::format("VFAT label: {}\n", o.vfat_label);
    if (!o.crypt_members.empty()) {
        out += fmt::format("crypt partitions: {}\n", joined(o.crypt_members));
    }
    if (o.dry_run) {
        out += "(dry-run; no commands executed)\n";
    }
    return out;
}

} // namespace vl::prepare
