// Feeds arbitrary text to the topology grammar and resolver and checks what
// every successful plan must satisfy, down to the vdevs zpool builds from its
// arguments. Input: lines "d:SERIAL" (one disk each), "t:" topology, "m:"
// template, "s:" special, "l:" log, "c:" cache, "p:" spare, "x:" mapper
// prefix; other lines are ignored, the last of a kind wins.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "disk/mapping.hpp"
#include "pool/grammar.hpp"
#include "pool/plan.hpp"
#include "pool/topology.hpp"
#include "support/zpool_vdevs.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

using namespace vl::pool;

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void check_group(const ResolvedGroup& g) {
    check(g.devices.size() >= vdev_min_width(g.vdev_type));
}

void check_plan(const TopologySpec& input, const ResolvedTopology& t, std::string_view prefix) {
    check(!t.data.empty());
    for (const auto& g : t.data) {
        check_group(g);
    }
    if (t.special) {
        check_group(*t.special);
    }
    if (t.log) {
        check_group(*t.log);
    }

    // Every discovered disk exactly once in the roles.
    std::map<std::string, int> seen;
    for (const auto& r : t.roles) {
        ++seen[r.serial];
    }
    check(t.roles.size() == input.disks.size());
    for (auto d : input.disks) {
        check(seen[std::string(strip_serial_prefix(d))] == 1);
    }

    // Roles come data, special, log, cache, spare.
    auto rank = [](Role r) {
        switch (r) {
        case Role::Data:
            return 0;
        case Role::Special:
            return 1;
        case Role::Log:
            return 2;
        case Role::Cache:
            return 3;
        case Role::Spare:
            return 4;
        }
        return 5;
    };
    for (std::size_t i = 1; i < t.roles.size(); ++i) {
        check(rank(t.roles[i - 1].role) <= rank(t.roles[i].role));
    }

    // ESP members: data disks in order, then spares.
    std::vector<std::string> esp;
    for (const auto& g : t.data) {
        esp.insert(esp.end(), g.devices.begin(), g.devices.end());
    }
    esp.insert(esp.end(), t.spare.begin(), t.spare.end());
    check(esp == t.esp_members);
    std::vector<std::string> esp_by_role;
    for (const auto& r : t.roles) {
        if (r.role == Role::Data || r.role == Role::Spare) {
            esp_by_role.push_back(r.serial);
        }
    }
    check(esp_by_role == t.esp_members);

    // Each disk reaches zpool once, as prefix + serial, beside one keyword per
    // non-stripe group and one per extra vdev class.
    auto args = t.zpool_vdev_args(prefix);
    std::size_t keywords = 0;
    for (const auto& g : t.data) {
        keywords += g.vdev_type != VdevType::Stripe;
    }
    for (const auto* g : {&t.special, &t.log}) {
        if (*g) {
            keywords += 1 + ((*g)->vdev_type != VdevType::Stripe);
        }
    }
    keywords += !t.cache.empty();
    keywords += !t.spare.empty();
    check(args.size() == t.roles.size() + keywords);
    for (const auto& r : t.roles) {
        std::string want = std::string(prefix) + r.serial;
        check(std::count(args.begin(), args.end(), want) >= 1);
    }

    // A plan forms device paths: it exists only when every serial can name
    // one, and then no disk's part of an argument leaves the prefix's directory.
    bool nameable = std::all_of(input.disks.begin(), input.disks.end(), [](auto d) {
        return !vl::disk::mapping_serial_problem(strip_serial_prefix(d));
    });
    auto plan = plan_topology(input, prefix);
    if (!nameable) {
        // Refused for the first disk that cannot be used: a serial that names
        // no device, or one before it that zpool would misread.
        check(!plan.has_value() && (plan.error().message().starts_with("serial ") ||
                                    plan.error().message().starts_with("disk argument ")));
        return;
    }
    // ...and when zpool reads every disk argument as a device.
    bool misread = std::any_of(t.roles.begin(), t.roles.end(), [&](const DiskRole& r) {
        std::string arg = std::string(prefix) + r.serial;
        for (std::string_view word : {"mirror", "spare", "log", "cache", "special", "dedup"}) {
            if (arg == word) {
                return true;
            }
        }
        return arg.starts_with("raidz") || arg.starts_with("draid") || arg.starts_with('-');
    });
    if (misread) {
        check(!plan.has_value() && plan.error().message().starts_with("disk argument "));
        return;
    }
    check(plan.has_value() && plan->vdev_args == args && plan->roles == t.roles);
    // zpool builds exactly the planned vdevs from the arguments.
    check(vl::test::read_zpool_vdevs(plan->vdev_args) ==
          vl::test::planned_zpool_vdevs(t, std::string(prefix)));
    for (const auto& r : t.roles) {
        check(r.serial.find('/') == std::string::npos && r.serial != "." && r.serial != "..");
        check(r.serial.find(' ') == std::string::npos && r.serial.find('\n') == std::string::npos);
        // device-mapper keeps the name sn-{serial} as it is: its alphabet only, and it fits.
        check(!vl::text::first_outside_alphabet(r.serial, "#+-.:=@_"));
        check(r.serial.size() <= vl::disk::k_max_mapping_serial);
    }
    (void)render_text(*plan);
    (void)vl::output::to_pretty_json(to_json(*plan));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> disks;
    std::map<char, std::string_view> texts;
    while (!in.empty()) {
        std::size_t nl = in.find('\n');
        std::string_view line = in.substr(0, nl);
        in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
        if (line.size() < 2 || line[1] != ':') {
            continue;
        }
        if (line[0] == 'd') {
            disks.push_back(line.substr(2));
        } else {
            texts[line[0]] = line.substr(2);
        }
    }
    auto opt = [&](char k) -> std::optional<std::string_view> {
        auto it = texts.find(k);
        if (it == texts.end()) {
            return std::nullopt;
        }
        return it->second;
    };
    TopologySpec input{disks, opt('t'), opt('s'), opt('l'), opt('c'), opt('p'), opt('m')};
    std::string_view prefix = opt('x').value_or("/dev/mapper/sn-");

    // The building blocks on their own must not crash either.
    if (auto t = opt('t')) {
        (void)parse_topology(*t);
        (void)parse_group(*t);
        Pool pool(std::vector<std::string>(disks.begin(), disks.end()));
        (void)resolve_devlist(*t, pool, "cache vdev");
        (void)pool.unused();
    }

    auto r = resolve(input);
    if (r) {
        check_plan(input, *r, prefix);
    } else {
        check(!r.error().message().empty());
        check(!plan_topology(input, prefix).has_value());
    }
    return 0;
}
