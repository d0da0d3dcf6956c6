#include "be/gc.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "be/change.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::be {

namespace {

constexpr std::string_view k_target = k_log_target;

// Creation times in seconds, from a parsable listing of its own: the display
// listing of `list` carries dates that are not numbers.
Result<std::map<std::string, std::string>> creation_seconds(process::Runner& runner,
                                                            const std::string& pool) {
    std::string out = TRY(zfs(runner, {"list", "-H", "-p", "-t", "filesystem,snapshot", "-o",
                                       "name,creation", "-r", pool + "/ROOT"}));
    std::map<std::string, std::string> times;
    for (auto line : text::split_lines(out)) {
        if (auto f = text::split(line, '\t'); f.size() == 2) {
            times.emplace(std::string(f[0]), std::string(f[1]));
        }
    }
    return times;
}

std::optional<std::uint64_t> parse_seconds(const std::string* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    auto n = text::parse_u64(*value);
    return n ? std::optional(*n) : std::nullopt;
}

// A snapshot whose dataset was destroyed earlier in this run went with it ("-r").
bool gone_with_parent(const std::string& name, const std::set<std::string>& destroyed) {
    auto at = name.find('@');
    return at != std::string::npos && destroyed.contains(name.substr(0, at));
}

} // namespace

namespace {

// The selection as decided per entry, in the order it is reported. A kept
// snapshot keeps its file system: "zfs destroy -r" of that file system would
// take the snapshot with it.
GcSelection settle(const std::vector<std::pair<const GcCandidate*, bool>>& decided) {
    std::set<std::string> held;
    for (const auto& [c, destroy] : decided) {
        auto at = c->dataset.find('@');
        if (!destroy && at != std::string::npos) {
            held.insert(c->dataset.substr(0, at));
        }
    }
    GcSelection sel;
    for (const auto& [c, destroy] : decided) {
        (destroy && !held.contains(c->dataset) ? sel.destroyed : sel.kept).push_back(c->dataset);
    }
    return sel;
}

} // namespace

GcSelection select_for_gc(const std::vector<GcCandidate>& candidates, const GcPolicy& policy,
                          std::int64_t now) {
    std::vector<std::pair<const GcCandidate*, bool>> decided;
    if (const auto* keep = std::get_if<Keep>(&policy)) {
        std::vector<const GcCandidate*> order;
        for (const auto& c : candidates) {
            order.push_back(&c);
        }
        // Newest first, unknown creation last, ties in listing order.
        std::ranges::stable_sort(order, [](const GcCandidate* a, const GcCandidate* b) {
            if (a->creation && b->creation) {
                return *a->creation > *b->creation;
            }
            return a->creation.has_value() && !b->creation.has_value();
        });
        std::uint64_t position = 0;
        for (const auto* c : order) {
            decided.emplace_back(c, !c->is_protected && position >= keep->count);
            ++position;
        }
        return settle(decided);
    }
    const auto& older = std::get<OlderThan>(policy);
    std::int64_t cutoff = std::max<std::int64_t>(0, now - std::int64_t(older.days) * 86400);
    for (const auto& c : candidates) {
        bool old = c.creation && *c.creation < static_cast<std::uint64_t>(cutoff);
        decided.emplace_back(&c, old && !c.is_protected);
    }
    return settle(decided);
}

Result<GcOutcome> gc(const std::string& pool, const GcPolicy& policy, process::Runner& runner,
                     const Context& ctx) {
    auto facts = guarded(runner, pool, ctx);
    if (!facts) {
        return fail("refusing to destroy anything in {} — {}", pool, facts.error().message());
    }
    auto entries = TRY(list_entries(runner, pool, facts->bootfs, facts->running));
    auto times = TRY(creation_seconds(runner, pool));
    // The origin snapshots of every clone in the pool: zfs refuses to destroy them.
    const auto held = TRY(clones(runner, pool));
    std::vector<std::string> guarded_names;
    for (const auto& c : held) {
        guarded_names.push_back(c.origin);
    }
    for (const auto& name : {facts->bootfs, facts->running, facts->once}) {
        if (name) {
            guarded_names.push_back(*name);
        }
    }
    std::vector<GcCandidate> candidates;
    for (const auto& e : entries) {
        auto t = times.find(e.dataset);
        candidates.push_back(GcCandidate{
            .dataset = e.dataset,
            .creation = parse_seconds(t == times.end() ? nullptr : &t->second),
            .is_protected = std::ranges::any_of(
                guarded_names, [&](const std::string& g) { return destroy_takes(e.dataset, g); }),
        });
    }
    GcSelection sel = select_for_gc(candidates, policy, unix_seconds(ctx.clock));
    std::set<std::string> done;
    std::vector<std::string> destroyed_in_order;
    for (const auto& name : sel.destroyed) {
        if (gone_with_parent(name, done)) {
            LOG_DEBUG(k_target, "{} went with its dataset", name);
            continue;
        }
        // The name comes from zfs: its control characters stay out of the plan.
        auto gone = runner.change(fmt::format("zfs destroy -r {}", text::printable(name)),
                                  [&]() -> Result<void> {
                                      // Once begun, a destroy runs to its end; a signal stops the
                                      // run before the next one.
                                      TRY(signals::check());
                                      return run_cleanup(runner, "zfs", {"destroy", "-r", name});
                                  });
        if (!gone && !done.empty()) {
            return fail("{} — destroyed before that: {}", gone.error().message(),
                        fmt::join(destroyed_in_order, ", "));
        }
        TRY(std::move(gone));
        destroyed_in_order.push_back(text::printable(name));
        done.insert(name);
    }
    return GcOutcome{
        .pool = pool, .kept = std::move(sel.kept), .destroyed = std::move(sel.destroyed)};
}

Json to_json(const GcOutcome& o) {
    return Json{
        {"pool", o.pool}, {"kept", o.kept}, {"destroyed", o.destroyed}, {"dry_run", o.dry_run}};
}

std::string render_text(const GcOutcome& o) {
    std::string s = fmt::format("pool: {}\n", text::printable(o.pool));
    s += fmt::format("kept ({}):\n", o.kept.size());
    for (const auto& name : o.kept) {
        s += fmt::format("  {}\n", text::printable(name));
    }
    s += fmt::format("destroyed ({}):\n", o.destroyed.size());
    for (const auto& name : o.destroyed) {
        s += fmt::format("  {}\n", text::printable(name));
    }
    if (o.dry_run) {
        s += "(dry-run; no destroys actually performed)\n";
    }
    return s;
}

} // namespace vl::be
