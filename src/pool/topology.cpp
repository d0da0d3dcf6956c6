// Resolution of a whole topology and the zpool arguments built from it.
#include "pool/topology.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vl::pool {

std::string_view vdev_keyword(VdevType t) {
    switch (t) {
    case VdevType::Stripe:
        return "stripe";
    case VdevType::Mirror:
        return "mirror";
    case VdevType::Raidz1:
        return "raidz1";
    case VdevType::Raidz2:
        return "raidz2";
    case VdevType::Raidz3:
        return "raidz3";
    }
    // Reached only for a value outside the enumerators; it falls back to stripe.
    return "stripe";
}

std::string_view vdev_display_name(VdevType t) {
    switch (t) {
    case VdevType::Stripe:
        return "Stripe";
    case VdevType::Mirror:
        return "Mirror";
    case VdevType::Raidz1:
        return "Raidz1";
    case VdevType::Raidz2:
        return "Raidz2";
    case VdevType::Raidz3:
        return "Raidz3";
    }
    return "Stripe";
}

// These minimums are enforced by resolve_group, which refuses a narrower group.
std::size_t vdev_min_width(VdevType t) {
    switch (t) {
    case VdevType::Stripe:
        return 1;
    case VdevType::Mirror:
    case VdevType::Raidz1:
        return 2; // a two-disk raidz1 is allowed, only warned about
    case VdevType::Raidz2:
        return 3;
    case VdevType::Raidz3:
        return 4;
    }
    return 1;
}

// Widths below these are allowed but produce a "narrow vdev" warning in resolve_planned. Stripe
// and mirror have none.
std::optional<std::size_t> vdev_recommended_width(VdevType t) {
    switch (t) {
    case VdevType::Raidz1:
        return 3;
    case VdevType::Raidz2:
        return 4;
    case VdevType::Raidz3:
        return 5;
    default:
        return std::nullopt;
    }
}

std::string_view role_display_name(Role r) {
    switch (r) {
    case Role::Data:
        return "Data";
    case Role::Spare:
        return "Spare";
    case Role::Special:
        return "Special";
    case Role::Log:
        return "Log";
    case Role::Cache:
        return "Cache";
    }
    return "Data";
}

// These lowercase names are the "role" values written by the plan's JSON output.
std::string_view role_json_name(Role r) {
    switch (r) {
    case Role::Data:
        return "data";
    case Role::Spare:
        return "spare";
    case Role::Special:
        return "special";
    case Role::Log:
        return "log";
    case Role::Cache:
        return "cache";
    }
    return "data";
}

namespace {

// The legacy templates: each is one group over every disk.
std::optional<VdevType> template_type(std::string_view name) {
    // Each name is accepted with and without the "-luks-zfs" suffix.
    if (name == "single" || name == "single-luks-zfs") {
        return VdevType::Stripe;
    }
    if (name == "mirror" || name == "mirror-luks-zfs") {
        return VdevType::Mirror;
    }
    if (name == "raidz1" || name == "raidz1-luks-zfs") {
        return VdevType::Raidz1;
    }
    return std::nullopt;
}

// Without grammar or template: the most redundant single group the disk count allows.
VdevType default_type(std::size_t disks) {
    // Example: 1 disk gives a stripe, 2 a mirror, and 3 or more a single raidz1 over all of them.
    if (disks == 1) {
        return VdevType::Stripe;
    }
    return disks == 2 ? VdevType::Mirror : VdevType::Raidz1;
}

Planned<std::vector<ParsedGroup>> choose_data_groups(const TopologySpec& input) {
    // An explicit --topology wins; the template and the default are used only when it is absent.
    if (input.topology) {
        auto groups = parse_topology(*input.topology);
        if (!groups) {
            return groups;
        }
        // A text made only of bars, such as "||", parses to no groups and is refused here.
        if (groups->empty()) {
            return std::unexpected(std::string("--topology is empty"));
        }
        bool any_count = false;
        bool any_named = false;
        for (const auto& g : *groups) {
            (std::holds_alternative<DiskCount>(g.disks) ? any_count : any_named) = true;
        }
        // Example: "mirror 2 | mirror sn-c sn-d" is refused, while "mirror 2 | mirror 2" and
        // all-named groups pass.
        if (any_count && any_named) {
            return std::unexpected(std::string("--topology may not mix count form (mirror 2) and "
                                               "explicit form (mirror sn-a sn-b)"));
        }
        return groups;
    }
    std::uint64_t all = input.disks.size();
    if (input.template_name) {
        auto type = template_type(*input.template_name);
        if (!type) {
            return std::unexpected(fmt::format("unknown template: {}", *input.template_name));
        }
        // The template form is one group of every discovered disk, so "mirror" over four disks
        // becomes one four-way mirror.
        return std::vector<ParsedGroup>{{*type, DiskCount{all}}};
    }
    return std::vector<ParsedGroup>{{default_type(input.disks.size()), DiskCount{all}}};
}

// Why `serials` cannot form a pool: the same disk listed twice would be given
// to zpool twice.
std::optional<std::string> duplicate_disk(const std::vector<std::string>& serials) {
    // The set holds views into `serials`, which outlives it and is not modified during the loop.
    std::unordered_set<std::string_view> seen;
    for (const auto& s : serials) {
        if (!seen.insert(s).second) {
            return fmt::format("discovered disk '{}' is listed more than once", s);
        }
    }
    return std::nullopt;
}

void add_roles(ResolvedTopology& out, const std::vector<std::string>& serials, Role role) {
    for (const auto& s : serials) {
        out.roles.push_back({s, role});
    }
}

Planned<ResolvedTopology> resolve_planned(const TopologySpec& input) {
    // Every later step needs at least one disk; an empty set is refused before the topology is
    // even parsed.
    if (input.disks.empty()) {
        return std::unexpected(std::string("no disks discovered"));
    }
    auto groups = choose_data_groups(input);
    if (!groups) {
        return std::unexpected(groups.error());
    }
    std::vector<std::string> serials;
    serials.reserve(input.disks.size());
    // Stripping happens before the duplicate check, so "sn-a" and "a" count as the same disk.
    for (auto d : input.disks) {
        serials.emplace_back(strip_serial_prefix(d));
    }
    if (auto dup = duplicate_disk(serials)) {
        return std::unexpected(*dup);
    }
    // One pool serves every class in this order: data, special, log, cache, spare. Count forms
    // draw from what earlier classes left: with disks a b c d, "mirror 2" takes a and b, and a
    // spare list "1" takes c.
    Pool pool(std::move(serials));
    ResolvedTopology out;

    for (const auto& parsed : *groups) {
        auto g = resolve_group(parsed, pool, "data vdev");
        if (!g) {
            return std::unexpected(g.error());
        }
        std::size_t n = g->devices.size();
        // Each stripe data group warns, whatever its width.
        if (g->vdev_type == VdevType::Stripe) {
            out.warnings.push_back(fmt::format("NO REDUNDANCY: data vdev '{}' ({} disk(s)) has no "
                                               "parity/mirror — disk loss = data loss",
                                               vdev_keyword(g->vdev_type), n));
        }
        auto recommended = vdev_recommended_width(g->vdev_type);
        // Example: raidz1 over 2 disks warns as below the recommended 3; raidz2 over 4 does not.
        if (recommended && n < *recommended) {
            out.warnings.push_back(fmt::format("narrow vdev: {} with {} disk(s) is below the "
                                               "recommended {}",
                                               vdev_display_name(g->vdev_type), n, *recommended));
        }
        add_roles(out, g->devices, Role::Data);
        // ESP members collect data disks in group order; spares are appended after them further
        // down.
        out.esp_members.insert(out.esp_members.end(), g->devices.begin(), g->devices.end());
        out.data.push_back(std::move(*g));
    }

    if (input.special) {
        // The special and log classes use the group grammar with a type keyword, such as "mirror
        // sn-x sn-y" or "stripe 1". Cache and spare below use a plain list without one.
        auto parsed = parse_group(*input.special);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        auto g = resolve_group(*parsed, pool, "special vdev");
        if (!g) {
            return std::unexpected(g.error());
        }
        // Only the stripe type triggers this warning; a mirror or raidz special group passes
        // silently.
        if (g->vdev_type == VdevType::Stripe) {
            out.warnings.push_back(fmt::format(
                "!!! NON-REDUNDANT SPECIAL VDEV ({} disk(s)): losing it loses the ENTIRE POOL, "
                "not just redundancy — mirror it",
                g->devices.size()));
        }
        add_roles(out, g->devices, Role::Special);
        out.special = std::move(*g);
    }

    if (input.log) {
        auto parsed = parse_group(*input.log);
        if (!parsed) {
            return std::unexpected(parsed.error());
        }
        auto g = resolve_group(*parsed, pool, "log vdev");
        if (!g) {
            return std::unexpected(g.error());
        }
        add_roles(out, g->devices, Role::Log);
        out.log = std::move(*g);
    }

    if (input.cache) {
        auto cache = resolve_devlist(*input.cache, pool, "cache vdev");
        if (!cache) {
            return std::unexpected(cache.error());
        }
        add_roles(out, *cache, Role::Cache);
        out.cache = std::move(*cache);
    }

    if (input.spare) {
        auto spare = resolve_devlist(*input.spare, pool, "spare");
        if (!spare) {
            return std::unexpected(spare.error());
        }
        add_roles(out, *spare, Role::Spare);
        out.esp_members.insert(out.esp_members.end(), spare->begin(), spare->end());
        out.spare = std::move(*spare);
    }

    // Every discovered disk must land in some class. With disks a b c, topology "mirror 2" and
    // nothing else, c is left over and the plan fails.
    auto left = pool.unused();
    if (!left.empty()) {
        return std::unexpected(fmt::format("{} discovered disk(s) not assigned to any vdev: {} — "
                                           "assign them or remove them",
                                           left.size(), fmt::join(left, ", ")));
    }
    return out;
}

void append_group(std::vector<std::string>& args, const ResolvedGroup& g, std::string_view prefix) {
    if (g.vdev_type != VdevType::Stripe) {
        // A stripe group contributes bare device paths with no keyword.
        args.emplace_back(vdev_keyword(g.vdev_type));
    }
    for (const auto& d : g.devices) {
        args.push_back(fmt::format("{}{}", prefix, d));
    }
}

} // namespace

std::expected<ResolvedTopology, TopologyError> resolve(const TopologySpec& input) {
    // The internal plain-string error is wrapped into TopologyError for callers.
    auto r = resolve_planned(input);
    if (!r) {
        return std::unexpected(TopologyError{std::move(r).error()});
    }
    return std::move(*r);
}

std::vector<std::string> ResolvedTopology::zpool_vdev_args(std::string_view mapper_prefix) const {
    std::vector<std::string> args;
    // zpool puts every disk that follows a type keyword into that vdev, up to
    // the next keyword: "mirror A B C D" is one four-way mirror, never a mirror
    // beside two plain disks. Plain disks therefore go before the first type
    // keyword, and each extra class (special, log, cache, spare) after its own
    // class keyword, which also ends the vdev before it.
    for (const auto& g : data) {
        // Example with prefix "/dev/mapper/": data groups mirror{a,b} then stripe{c} give
        // "/dev/mapper/c mirror /dev/mapper/a /dev/mapper/b", with the stripe disk moved first.
        if (g.vdev_type == VdevType::Stripe) {
            append_group(args, g, mapper_prefix);
        }
    }
    for (const auto& g : data) {
        if (g.vdev_type != VdevType::Stripe) {
            append_group(args, g, mapper_prefix);
        }
    }
    if (special) {
        // A special or log group of type stripe yields only the class keyword followed by its
        // disks. A mirror adds its type keyword after the class keyword, as in "special mirror X
        // Y".
        args.emplace_back("special");
        append_group(args, *special, mapper_prefix);
    }
    if (log) {
        args.emplace_back("log");
        append_group(args, *log, mapper_prefix);
    }
    if (!cache.empty()) {
        // Cache and spare are plain lists, so they get the class keyword and paths with no vdev
        // type.
        args.emplace_back("cache");
        for (const auto& d : cache) {
            args.push_back(fmt::format("{}{}", mapper_prefix, d));
        }
    }
    if (!spare.empty()) {
        args.emplace_back("spare");
        for (const auto& d : spare) {
            args.push_back(fmt::format("{}{}", mapper_prefix, d));
        }
    }
    return args;
}

} // namespace vl::pool
