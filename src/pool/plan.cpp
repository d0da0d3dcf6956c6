#include "pool/plan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "disk/mapping.hpp"

namespace vl::pool {

std::expected<TopologyPlan, TopologyError> plan_topology(const TopologySpec& input,
                                                         std::string_view mapper_prefix) {
    // Every serial becomes part of a device path below: none may step out of
    // the mapper directory or split a vdev word.
    for (auto disk : input.disks) {
        auto serial = strip_serial_prefix(disk);
        if (auto problem = disk::mapping_serial_problem(serial)) {
            return std::unexpected(TopologyError{disk::mapping_serial_refusal(serial, *problem)});
        }
    }
    auto resolved = resolve(input);
    if (!resolved) {
        return std::unexpected(std::move(resolved).error());
    }
    TopologyPlan plan;
    plan.vdev_args = resolved->zpool_vdev_args(mapper_prefix);
    plan.esp_serials = std::move(resolved->esp_members);
    plan.roles = std::move(resolved->roles);
    plan.warnings = std::move(resolved->warnings);
    return plan;
}

Json to_json(const TopologyPlan& plan) {
    // Keys are inserted in alphabetical order, the order readers of this document expect.
    Json roles = Json::array();
    for (const auto& r : plan.roles) {
        roles.push_back(Json{{"role", std::string(role_json_name(r.role))}, {"serial", r.serial}});
    }
    Json doc = Json::object();
    doc["esp_serials"] = plan.esp_serials;
    doc["roles"] = std::move(roles);
    doc["vdev_args"] = plan.vdev_args;
    doc["warnings"] = plan.warnings;
    return doc;
}

std::string render_text(const TopologyPlan& plan) {
    std::string out = fmt::format("zpool vdev: {}\n", fmt::join(plan.vdev_args, " "));
    out += fmt::format("ESP members: {}\n", fmt::join(plan.esp_serials, ", "));
    for (const auto& r : plan.roles) {
        out += fmt::format("  {} -> {}\n", r.serial, role_display_name(r.role));
    }
    for (const auto& w : plan.warnings) {
        out += fmt::format("WARN: {}\n", w);
    }
    return out;
}

} // namespace vl::pool
