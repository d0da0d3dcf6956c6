#include "pool/plan.hpp"

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "disk/mapping.hpp"
#include "util/text.hpp"

namespace vl::pool {

namespace {

// What zpool would make of `arg` instead of a device: a vdev type or class
// keyword, or an option; nothing when it is read as a device.
std::optional<std::string_view> misread_by_zpool(std::string_view arg) {
    for (std::string_view word : {"mirror", "spare", "log", "cache", "special", "dedup"}) {
        if (arg == word) {
            return "a keyword";
        }
    }
    if (arg.starts_with("raidz") || arg.starts_with("draid")) {
        return "a keyword";
    }
    if (arg.starts_with('-')) {
        return "an option";
    }
    return std::nullopt;
}

} // namespace

std::expected<TopologyPlan, TopologyError> plan_topology(const TopologySpec& input,
                                                         std::string_view mapper_prefix) {
    // Every serial becomes part of a device path below: none may step out of
    // the mapper directory or split a vdev word.
    for (auto disk : input.disks) {
        auto serial = strip_serial_prefix(disk);
        if (auto problem = disk::mapping_serial_problem(serial)) {
            return std::unexpected(TopologyError{disk::mapping_serial_refusal(serial, *problem)});
        }
        // A short prefix can turn a disk into a word that zpool reads
        // otherwise, and the pool it builds into another one.
        std::string arg = fmt::format("{}{}", mapper_prefix, serial);
        if (auto misread = misread_by_zpool(arg)) {
            return std::unexpected(TopologyError{
                fmt::format("disk argument {} would be read by zpool as {}, not a device — give "
                            "a --mapper-prefix that makes it a path",
                            text::quote(arg), *misread)});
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
