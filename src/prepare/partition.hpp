// The fixed GPT layout of pool disks: a plan that names every partition from
// the disk's serial, and its execution through sgdisk, mdadm, wipefs and
// mkfs.vfat (or, in a dry run, only the logged command lines).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "disk/usage.hpp"
#include "util/error.hpp"
#include "util/output.hpp"
#include "util/runner.hpp"

namespace vl::prepare {

// The logger target of partitioning's events.
inline constexpr std::string_view k_partition_log_target = "vorlune::install::partition";

// How one disk is laid out: boot-capable disks get BIOS boot, ESP and LUKS;
// auxiliary pool members get a single LUKS partition.
enum class Layout { Full, CryptOnly };

// The plan for one disk.
struct DiskPlan {
    std::string device; // whole-disk device path as given (a bare name under /dev)
    std::string name;   // the kernel's name of the disk
    std::string serial;
    std::string crypt_name;
    std::optional<std::string> bios_name; // Full only
    std::optional<std::string> esp_name;  // Full only
    Layout layout = Layout::Full;
    std::uint8_t crypt_part = 3;
    // The disk as checked: the node its path points to, which the programs
    // open and partition names derive from, and its hold until the tables
    // are written.
    disk::FreeDisk held;
};

// Every disk's plan, in the order given (which is the ESP array's member order).
struct PartitionPlan {
    std::vector<DiskPlan> disks;
    std::string esp_array; // the array device is /dev/md/{esp_array}
    std::string esp_size;  // end field of the ESP's sgdisk --new argument
};

// What partition_disks created (or, in a dry run, would create).
struct PartitionOutcome {
    std::vector<std::string> disks_partitioned;
    std::string esp_array_path;
    std::vector<std::string> esp_members;
    std::vector<std::string> crypt_members;
    std::string vfat_label;
    bool dry_run = true;
};

// The label the ESP array's FAT32 file system gets.
inline constexpr const char* k_vfat_label = "VORLUNE-ESP";

// Looks up the serial value of a whole-disk device (the single-device inspection
// in normal use; a table in tests).
using SerialOf = std::function<Result<std::string>(const std::string& device)>;

// The serial made safe for a GPT name: every character that is not an ASCII
// letter or digit becomes "-", cut to 24 characters.
std::string short_serial(const std::string& serial);

// True when `name` names an array directly under /dev/md (not empty, no "/",
// not "." or ".."), so the array path cannot point at another device.
bool is_plain_array_name(const std::string& name);

// True when `size` is an ESP size sgdisk takes as the end of a partition and
// that leaves room for the LUKS partition after it: a number of sectors, or
// of K, M, G, T or P, above zero, with or without a leading "+" ("+512M").
bool is_esp_size(std::string_view size);

// The refusal of a malformed ESP size.
std::string esp_size_refusal(std::string_view size);

// The smallest data partition the layout leaves room for.
inline constexpr std::uint64_t k_min_data_bytes = 16ull << 20;

// Checks everything execution needs before the first change (the array name,
// the ESP size, each disk named once and free of users and held from here
// on, each layout fitting its disk, every program on the search path; read
// through `probe`) and decides each disk's layout and names. An empty
// `esp_serials` makes every disk Full; otherwise only disks whose serial is
// listed are.
Result<PartitionPlan> plan_partitions(const std::vector<std::string>& disks,
                                      const std::vector<std::string>& esp_serials,
                                      const std::string& esp_array, const std::string& esp_size,
                                      const SerialOf& serial_of, const disk::UsageProbe& probe);

// Partitions every disk in order (each checked again just before), waits for
// the new partition nodes, then builds and formats the ESP array; stops at
// the first failing step that matters, leaving what already ran in place.
// The disks stay held while their tables are written and are let go before
// the array is built: the md driver and mdadm claim the ESP partitions
// exclusively, which a held disk refuses.
// Arrays that the new partitions brought back (udev assembles old member
// signatures) are found through `probe` and stopped; no other array is.
Result<PartitionOutcome> partition_disks(const PartitionPlan& plan, process::Runner& runner,
                                         const disk::UsageProbe& probe);

// The device path of partition `number` of `device` ("p" before the number for
// nvme, mmcblk and loop devices).
std::string partition_kpath(const std::string& device, std::uint8_t number);

Json to_json(const PartitionOutcome& outcome);

// The multi-line text for people, ending in a newline.
std::string render_text(const PartitionOutcome& outcome);

} // namespace vl::prepare
