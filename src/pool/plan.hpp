// The outcome of planning a topology: what `topology plan` shows.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pool/topology.hpp"
#include "util/output.hpp"

namespace vl::pool {

// A resolved topology as the operator needs it: zpool arguments, ESP disks,
// roles and warnings.
struct TopologyPlan {
    std::vector<std::string> vdev_args;
    std::vector<std::string> esp_serials; // data disks, then spares
    std::vector<DiskRole> roles;
    std::vector<std::string> warnings;
};

// Resolves `input` and addresses each disk as `mapper_prefix` + serial.
// Refuses a serial that cannot name a device, and a disk argument that zpool
// would read as a keyword or an option.
std::expected<TopologyPlan, TopologyError> plan_topology(const TopologySpec& input,
                                                         std::string_view mapper_prefix);

// One object whose keys are in alphabetical order: esp_serials, roles, vdev_args, warnings.
Json to_json(const TopologyPlan& plan);

// "zpool vdev: …", "ESP members: …", one line per role, one "WARN: " line per warning.
std::string render_text(const TopologyPlan& plan);

} // namespace vl::pool
