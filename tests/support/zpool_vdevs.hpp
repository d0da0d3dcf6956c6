// How `zpool create` reads the vdev arguments that follow the pool name, as a
// small model for tests: it shows which pool a list of planned arguments
// really builds, independent of the code that wrote the list.
//  - "special", "log", "dedup", "cache" and "spare" set the class of what
//    follows and end any open vdev;
//  - a type keyword ("mirror", "raidz", "raidz1", "raidz2", "raidz3") opens a
//    vdev of that type that takes every disk after it up to the next keyword;
//  - any other word is a disk: it joins the open vdev, or else stands alone
//    as a top-level vdev of the current class.
#pragma once

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "pool/topology.hpp"

namespace vl::test {

// One top-level vdev: its class ("" for data), its type ("disk" for a plain
// disk) and its disks.
struct ZpoolVdev {
    std::string vdev_class;
    std::string type;
    std::vector<std::string> disks;
    auto operator<=>(const ZpoolVdev&) const = default;
};

// "log:mirror(a b)" in test failure messages.
inline void PrintTo(const ZpoolVdev& v, std::ostream* os) {
    *os << v.vdev_class << ':' << v.type << '(';
    for (std::size_t i = 0; i < v.disks.size(); ++i) {
        *os << (i ? " " : "") << v.disks[i];
    }
    *os << ')';
}

// The top-level vdevs zpool builds from `args`, sorted (their order does not
// change the pool's layout).
inline std::vector<ZpoolVdev> read_zpool_vdevs(const std::vector<std::string>& args) {
    const std::vector<std::string> classes = {"special", "log", "dedup", "cache", "spare"};
    const std::vector<std::string> types = {"mirror", "raidz", "raidz1", "raidz2", "raidz3"};
    auto is = [](const std::vector<std::string>& words, const std::string& w) {
        return std::find(words.begin(), words.end(), w) != words.end();
    };
    std::vector<ZpoolVdev> out;
    std::string vdev_class;
    bool open = false; // the last vdev of `out` still takes disks
    for (const auto& a : args) {
        if (is(classes, a)) {
            vdev_class = a;
            open = false;
        } else if (is(types, a)) {
            out.push_back({vdev_class, a == "raidz" ? "raidz1" : a, {}});
            open = true;
        } else if (open) {
            out.back().disks.push_back(a);
        } else {
            out.push_back({vdev_class, "disk", {a}});
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The top-level vdevs `t` plans, each disk addressed as `prefix` + serial,
// sorted like read_zpool_vdevs.
inline std::vector<ZpoolVdev> planned_zpool_vdevs(const pool::ResolvedTopology& t,
                                                  const std::string& prefix) {
    std::vector<ZpoolVdev> out;
    auto add_group = [&](const std::string& vdev_class, const pool::ResolvedGroup& g) {
        if (g.vdev_type == pool::VdevType::Stripe) {
            for (const auto& d : g.devices) {
                out.push_back({vdev_class, "disk", {prefix + d}});
            }
            return;
        }
        ZpoolVdev v{vdev_class, std::string(pool::vdev_keyword(g.vdev_type)), {}};
        for (const auto& d : g.devices) {
            v.disks.push_back(prefix + d);
        }
        out.push_back(std::move(v));
    };
    for (const auto& g : t.data) {
        add_group("", g);
    }
    if (t.special) {
        add_group("special", *t.special);
    }
    if (t.log) {
        add_group("log", *t.log);
    }
    add_group("cache", {pool::VdevType::Stripe, t.cache});
    add_group("spare", {pool::VdevType::Stripe, t.spare});
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace vl::test
