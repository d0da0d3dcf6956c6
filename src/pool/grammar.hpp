// The group grammar of the topology planner, the disk lists of cache and
// spare, and the pool of disks a resolution hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pool/topology.hpp"
#include "util/error.hpp"

namespace vl::pool {

// The disks one resolution may hand out; a disk once taken stays taken.
class Pool {
  public:
    // `serials` in discovery order, "sn-" already removed.
    explicit Pool(std::vector<std::string> serials);

    // Takes the named disks; their serials in the order given.
    Result<std::vector<std::string>> take_named(const std::vector<std::string>& names,
                                                std::string_view what);
    // Takes the first `n` unused disks in discovery order.
    Result<std::vector<std::string>> take_n(std::uint64_t n, std::string_view what);
    // Whether a disk has this serial, taken or not.
    bool contains(std::string_view serial) const;
    // Serials not taken yet, in discovery order.
    std::vector<std::string> unused() const;

  private:
    std::vector<std::string> m_serials;
    std::vector<bool> m_used;
    std::size_t m_first_free = 0; // no disk before this index is unused
};

// The serial named by `token`: a leading "sn-" removed once.
std::string_view strip_serial_prefix(std::string_view token);

// Parses one group: a type keyword, then a count or serials.
Result<ParsedGroup> parse_group(std::string_view group);

// Parses the data vdev grammar: groups separated by "|", empty pieces skipped.
Result<std::vector<ParsedGroup>> parse_topology(std::string_view text);

// Takes the disks of `group` from `pool` and checks the type's minimum width.
Result<ResolvedGroup> resolve_group(const ParsedGroup& group, Pool& pool, std::string_view what);

// Takes the disks of a cache or spare list (a count or serials).
Result<std::vector<std::string>> resolve_devlist(std::string_view text, Pool& pool,
                                                 std::string_view what);

} // namespace vl::pool
