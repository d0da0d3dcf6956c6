/*
 * Registers `topology plan`. It collects disk serials and optional grammar strings, turns them
 * into a pool::TopologySpec of views, and prints the plan from pool::plan_topology; no disk is
 * touched. An optional field stays empty unless its option is given, so an absent option differs
 * from one given an empty value.
 */
#include "cli/topology.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/present.hpp"
#include "cli/serial_option.hpp"
#include "pool/plan.hpp"

namespace vl::cli {

namespace {

// The views built in run_plan point into this struct, which the shared_ptr keeps alive while the
// callback is registered.
struct PlanArgs {
    std::vector<std::string> disks;
    std::optional<std::string> topology;
    std::optional<std::string> template_name;
    std::optional<std::string> special;
    std::optional<std::string> log;
    std::optional<std::string> cache;
    std::optional<std::string> spare;
    // Joined with each serial in the emitted zpool arguments; --mapper-prefix overrides it.
    std::string mapper_prefix = "/dev/mapper/sn-";
};

// An empty optional maps to an empty optional, so the planner can tell "not given" from "given as
// empty".
std::optional<std::string_view> view(const std::optional<std::string>& s) {
    if (!s) {
        return std::nullopt;
    }
    return std::string_view(*s);
}

Result<void> run_plan(const PlanArgs& args, const Globals& g) {
    pool::TopologySpec input;
    // Copies the serials in the order the --disk options gave them.
    input.disks.assign(args.disks.begin(), args.disks.end());
    input.topology = view(args.topology);
    input.template_name = view(args.template_name);
    input.special = view(args.special);
    input.log = view(args.log);
    input.cache = view(args.cache);
    input.spare = view(args.spare);
    auto plan = TRY(pool::plan_topology(input, args.mapper_prefix));
    return present(plan, g);
}

// An optional text option taking exactly one value.
void add_text(CLI::App* app, const std::string& name, const std::string& value_name,
              std::optional<std::string>& field, const std::string& help) {
    // Assigning only in the callback keeps the field empty when the option is absent, while --log
    // "" engages it with an empty string.
    app->add_option_function<std::string>(
           name, [&field](const std::string& v) { field = v; }, help)
        ->type_name(value_name);
}

} // namespace

void add_topology(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand(
        "topology", "Plan a vdev topology (data + special/log/cache/spare) over a disk set");
    auto* plan = group->add_subcommand(
        "plan", "Resolve a topology grammar against a disk set (read-only planner)");
    auto args = std::make_shared<PlanArgs>();
    // Checked with the Prefixed spelling, so "sn-abc" and "abc" name the same serial; at least one
    // --disk is required.
    plan->add_option("--disk", args->disks,
                     "Discovered disk serials, in discovery order (bare or `sn-` prefixed)")
        ->type_name("SERIAL")
        ->required()
        ->allow_extra_args(false)
        ->check(device_serial(SerialSpelling::Prefixed));
    add_text(plan, "--topology", "TOPOLOGY", args->topology,
             "Data vdev grammar, e.g. \"mirror 2 | mirror 2\" or \"raidz2 sn-a sn-b …\"");
    add_text(plan, "--template", "TEMPLATE", args->template_name,
             "Legacy single-group template (single|mirror|raidz1); used if --topology absent");
    add_text(plan, "--special", "SPECIAL", args->special,
             "Special (metadata) vdev group, e.g. \"mirror 2\"");
    add_text(plan, "--log", "LOG", args->log, "SLOG vdev group, e.g. \"mirror 2\"");
    add_text(plan, "--cache", "CACHE", args->cache, "L2ARC cache devices (count or explicit list)");
    add_text(plan, "--spare", "SPARE", args->spare, "Hot spares (count or explicit list)");
    plan->add_option("--mapper-prefix", args->mapper_prefix,
                     "Mapper-path prefix for the emitted zpool args")
        ->type_name("MAPPER_PREFIX")
        ->capture_default_str();
    reg.on_run(plan, [args](const Globals& g) { return run_plan(*args, g); });
}

} // namespace vl::cli
