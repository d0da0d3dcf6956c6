// The pool topology planner: a short grammar for ZFS vdev layouts, resolved
// against the serials of the pool's disks into groups, per-disk roles, the
// disks that carry the EFI system partition, and `zpool create` vdev
// arguments. Pure: no programs, no disks, no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vl::pool {

// Kinds of vdev, in this order.
enum class VdevType { Stripe, Mirror, Raidz1, Raidz2, Raidz3 };

// The grammar keyword, also what zpool gets ("stripe" is never passed to zpool).
std::string_view vdev_keyword(VdevType t);
// The name used in messages: "Stripe", "Mirror", "Raidz1", ...
std::string_view vdev_display_name(VdevType t);
// Fewest disks a group of this type may have.
std::size_t vdev_min_width(VdevType t);
// Width below which a group draws a warning (raidz types only).
std::optional<std::size_t> vdev_recommended_width(VdevType t);

// What a disk is used for, in this order.
enum class Role { Data, Spare, Special, Log, Cache };

// "Data", "Spare", ... as shown in text output.
std::string_view role_display_name(Role r);
// "data", "spare", ... as written in JSON.
std::string_view role_json_name(Role r);

// One disk and its use.
struct DiskRole {
    std::string serial; // bare, without "sn-"
    Role role = Role::Data;
    bool operator==(const DiskRole&) const = default;
};

// A group's disks named one by one (serials without "sn-").
struct NamedDisks {
    std::vector<std::string> serials;
    bool operator==(const NamedDisks&) const = default;
};

// A group's disks given as a number taken in discovery order.
struct DiskCount {
    std::uint64_t n = 0;
    bool operator==(const DiskCount&) const = default;
};

// One vdev group as written.
struct ParsedGroup {
    VdevType vdev_type = VdevType::Stripe;
    std::variant<NamedDisks, DiskCount> disks;
    bool operator==(const ParsedGroup&) const = default;
};

// One vdev group with its disks assigned; never narrower than the type's minimum.
struct ResolvedGroup {
    VdevType vdev_type = VdevType::Stripe;
    std::vector<std::string> devices;
    bool operator==(const ResolvedGroup&) const = default;
};

// A planner result or the one message that explains why there is none.
template <class T> using Planned = std::expected<T, std::string>;

// The disks one resolution may hand out; a disk once taken stays taken.
class Pool {
  public:
    // `serials` in discovery order, "sn-" already removed.
    explicit Pool(std::vector<std::string> serials);

    // Takes the named disks; their serials in the order given.
    Planned<std::vector<std::string>> take_named(const std::vector<std::string>& names,
                                                 std::string_view what);
    // Takes the first `n` unused disks in discovery order.
    Planned<std::vector<std::string>> take_n(std::uint64_t n, std::string_view what);
    // Serials not taken yet, in discovery order.
    std::vector<std::string> unused() const;

  private:
    std::vector<std::string> m_serials;
    std::vector<bool> m_used;
    std::size_t m_first_free = 0; // no disk before this index is unused
};

// What to resolve. The texts are borrowed for the call.
struct TopologySpec {
    std::vector<std::string_view> disks = {}; // bare or "sn-" prefixed, discovery order
    std::optional<std::string_view> topology = std::nullopt; // data vdev groups separated by "|"
    std::optional<std::string_view> special = std::nullopt;  // one group
    std::optional<std::string_view> log = std::nullopt;      // one group
    std::optional<std::string_view> cache = std::nullopt;    // count or serial list
    std::optional<std::string_view> spare = std::nullopt;    // count or serial list
    std::optional<std::string_view> template_name =
        std::nullopt; // legacy template, used without `topology`
};

// A complete assignment of every discovered disk.
struct ResolvedTopology {
    std::vector<ResolvedGroup> data; // grammar order; never empty
    std::optional<ResolvedGroup> special;
    std::optional<ResolvedGroup> log;
    std::vector<std::string> cache;
    std::vector<std::string> spare;
    std::vector<DiskRole> roles;          // data, special, log, cache, spare
    std::vector<std::string> esp_members; // data disks, then spares
    std::vector<std::string> warnings;

    // The arguments that follow the pool name in `zpool create`, ordered so
    // that zpool builds exactly these vdevs: plain data disks first, then the
    // other data groups in grammar order, then special, log, cache and spare,
    // each behind its class keyword. Each disk is `mapper_prefix` immediately
    // followed by its serial.
    std::vector<std::string> zpool_vdev_args(std::string_view mapper_prefix) const;
};

// Why a topology could not be resolved; displayed as the message alone.
struct TopologyError {
    std::string message;
    const std::string& display() const { return message; }
};

// The serial named by `token`: a leading "sn-" removed once.
std::string_view strip_serial_prefix(std::string_view token);

// Parses one group: a type keyword, then a count or serials.
Planned<ParsedGroup> parse_group(std::string_view group);

// Parses the data vdev grammar: groups separated by "|", empty pieces skipped.
Planned<std::vector<ParsedGroup>> parse_topology(std::string_view text);

// Takes the disks of `group` from `pool` and checks the type's minimum width.
Planned<ResolvedGroup> resolve_group(const ParsedGroup& group, Pool& pool, std::string_view what);

// Takes the disks of a cache or spare list (a count or serials).
Planned<std::vector<std::string>> resolve_devlist(std::string_view text, Pool& pool,
                                                  std::string_view what);

// Resolves a whole topology, assigning every discovered disk exactly once.
std::expected<ResolvedTopology, TopologyError> resolve(const TopologySpec& input);

} // namespace vl::pool
