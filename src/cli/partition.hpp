// The partition command's runner, apart from its grammar so that tests can
// hand it a serial lookup that needs no /sys.
#pragma once

#include <string>
#include <vector>

#include "cli/app.hpp"
#include "disk/usage.hpp"
#include "prepare/partition.hpp"

namespace vl::cli {

// The partition command line, parsed.
struct PartitionArgs {
    std::vector<std::string> disks;
    bool wipe = false;
    std::string esp_size = "+512M";
    std::string esp_array = "vorlune-esp";
    std::vector<std::string> esp_serials;
};

// The serial value of a whole-disk device through the single-device inspection.
Result<std::string> serial_from_info(const std::string& device);

// Plans, executes (a dry run unless --wipe) and prints the outcome; the disks'
// use is read through `probe`.
Result<void> run_partition(const PartitionArgs& args, const Globals& g,
                           const prepare::SerialOf& serial_of, const disk::UsageProbe& probe);

// The partition command, reading the live host's disk use and serials.
void add_partition(CLI::App& root, Registry& reg);

// The partition command with its in-use check reading through `probe` and
// serials from `serial_of`.
void add_partition(CLI::App& root, Registry& reg, disk::UsageProbe probe,
                   prepare::SerialOf serial_of);

} // namespace vl::cli
