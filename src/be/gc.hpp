// Collecting old boot environments: which entries a policy keeps, and the
// destroys of the rest under the same protections as a single destroy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "be/query.hpp"

namespace vl::be {

struct GcOutcome {
    std::string pool;
    std::vector<std::string> kept;
    std::vector<std::string> destroyed; // in a dry run: those that would be destroyed
    bool dry_run = false;
};

Json to_json(const GcOutcome& o);
// Several lines, each ending in a line feed.
std::string render_text(const GcOutcome& o);

// Keep the N newest entries.
struct Keep {
    std::uint64_t count = 0;
};

// Destroy entries created more than D days ago.
struct OlderThan {
    std::uint32_t days = 0;
};

using GcPolicy = std::variant<Keep, OlderThan>;

// One listed entry as the gc selection sees it.
struct GcCandidate {
    std::string dataset;
    std::optional<std::uint64_t> creation; // seconds since the epoch, when known
    bool is_protected = false;
};

struct GcSelection {
    std::vector<std::string> kept;
    std::vector<std::string> destroyed;
};

// Which entries the policy keeps and destroys; `now` is seconds since the epoch.
// A file system one of whose kept snapshots it would take along is kept too.
GcSelection select_for_gc(const std::vector<GcCandidate>& candidates, const GcPolicy& policy,
                          std::int64_t now);

// Lists the pool, selects by `policy` and destroys the selected entries in order,
// never what would take the bootfs, the running environment, the one-shot
// target or the origin snapshot of any clone in the pool; refuses, like
// destroy, when the bootfs or the running environment cannot be established.
Result<GcOutcome> gc(const std::string& pool, const GcPolicy& policy, process::Runner& runner,
                     const Context& ctx = {});

} // namespace vl::be
