#include "be/change.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "be/marker.hpp"
#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::be {

namespace {

constexpr std::string_view k_target = k_log_target;

// One file system of the source subtree: where its clone goes and the
// canmount it gets.
struct CloneStep {
    std::string source;
    std::string target;
    std::string canmount;
};

// The file systems of `src` (parents first, as zfs lists them) and their clones below `dst`.
Result<std::vector<CloneStep>> clone_steps(process::Runner& runner, const std::string& src,
                                           const std::string& dst) {
    std::string out =
        TRY(zfs(runner, {"list", "-H", "-o", "name,canmount", "-t", "filesystem", "-r", src}));
    std::vector<CloneStep> steps;
    for (auto line : text::split_lines(out)) {
        auto f = text::split(line, '\t');
        std::string_view name = f[0];
        std::string_view canmount = f.size() > 1 ? f[1] : "";
        if (name != src && !(name.starts_with(src) && name[src.size()] == '/')) {
            continue;
        }
        steps.push_back({std::string(name), dst + std::string(name.substr(src.size())),
                         canmount == "off" ? "off" : "noauto"});
    }
    return steps;
}

// What an unfinished clone made, as far as this run knows: whether the clone
// of `dst` itself exists (its children are below it), and the snapshot.
struct Made {
    bool dst = false;
    bool snapshot = false;
};

// Removes what a clone that did not complete made: the clone below `dst`
// when there is one, then the snapshot. Says what is left when that fails,
// with the commands that remove exactly that.
Error undo_clone(const Error& cause, const std::string& dst, const std::string& snapshot, Made made,
                 process::Runner& runner) {
    auto undone = [&]() -> Result<void> {
        const auto parent = dst.substr(0, dst.rfind('/'));
        const auto there = TRY(children(runner, parent));
        if (std::ranges::any_of(there, [&](const ChildDataset& c) { return c.name == dst; })) {
            TRY(run_cleanup(runner, "zfs", {"destroy", "-r", dst}));
        }
        made.dst = false;
        TRY(run_cleanup(runner, "zfs", {"destroy", "-r", snapshot}));
        made.snapshot = false;
        return {};
    }();
    if (!undone) {
        std::vector<std::string> left;
        if (made.dst) {
            left.push_back("zfs destroy -r " + dst);
        }
        if (made.snapshot) {
            left.push_back("zfs destroy -r " + snapshot);
        }
        return Error::other(
            fmt::format("{} — removing what was made failed too ({}); remove it with: {}",
                        cause.message(), undone.error().message(), fmt::join(left, " && ")));
    }
    return Error::other(fmt::format("{} — undone: nothing of {} is left, and the snapshot {} is "
                                    "removed",
                                    cause.message(), dst, snapshot));
}

} // namespace

std::string clone_snapshot_name(const std::string& src, const Clock& clock) {
    std::string stamp = utc_now_iso8601(clock);
    std::ranges::replace(stamp, ':', '-');
    return fmt::format("{}@pre-clone-{}", src, stamp);
}

Result<CloneOutcome> clone(const std::string& src, const std::string& dst, process::Runner& runner,
                           const Context& ctx) {
    if (src == dst) {
        return fail("src and dst must differ");
    }
    if (src.find_first_of("/@") == std::string::npos) {
        if (auto hint = full_name_hint(runner, src); !hint.empty()) {
            return fail("refusing to clone {} — not a boot environment's full name{}",
                        text::quote(src), hint);
        }
    }
    if (!is_dataset_name(dst) || dst.find('/') == std::string::npos) {
        std::optional<std::string> beside;
        if (const auto slash = src.rfind('/'); slash != std::string::npos) {
            beside = src.substr(0, slash);
        }
        std::string hint;
        if (is_dataset_name(dst)) {
            hint = beside ? fmt::format("; name it in full, as {}/{}", *beside, dst)
                          : full_name_hint(runner, dst);
        }
        return fail("refusing to clone into {} — not a valid name for a new ZFS file system{}",
                    text::quote(dst), hint);
    }
    std::string snapshot = clone_snapshot_name(src, ctx.clock);
    std::string short_name = snapshot.substr(snapshot.find('@') + 1);
    CloneOutcome o{.src = src, .dst = dst, .snapshot = snapshot};

    // Everything that can be known beforehand is checked before the snapshot
    // is taken, in a dry run too.
    const auto there = TRY(children(runner, dst.substr(0, dst.rfind('/'))));
    if (std::ranges::any_of(there, [&](const ChildDataset& c) { return c.name == dst; })) {
        return fail("refusing to clone into {} — it exists already", dst);
    }
    const auto steps = TRY(clone_steps(runner, src, dst));
    if (steps.empty()) {
        return fail("refusing to clone {} — zfs lists no file system of that name", src);
    }
    // zfs takes names of at most 255 bytes; the snapshot of each file system
    // and each clone must fit, or zfs refuses them only halfway through.
    for (const auto& step : steps) {
        const std::string snap = fmt::format("{}@{}", step.source, short_name);
        if (snap.size() > k_dataset_name_max) {
            return fail("refusing to clone {} — the snapshot {} would be {} characters long, "
                        "over ZFS's limit of {}",
                        src, snap, snap.size(), k_dataset_name_max);
        }
        if (step.target.size() > k_dataset_name_max) {
            return fail("refusing to clone into {} — its dataset {} would be {} characters long, "
                        "over ZFS's limit of {}",
                        dst, step.target, step.target.size(), k_dataset_name_max);
        }
    }

    // An interrupted clone is undone like a failed one before the process ends.
    signals::DeferTermination deferred;
    TRY(signals::check());
    // Each step runs to its end whatever arrives meanwhile, so that what it
    // made is known.
    TRY(run_cleanup(runner, "zfs", {"snapshot", "-r", snapshot}));
    Made made{.snapshot = true};
    auto cloned = [&]() -> Result<void> {
        for (const auto& step : steps) {
            TRY(signals::check());
            TRY(run_cleanup(runner, "zfs",
                            {"clone", "-o", "canmount=" + step.canmount,
                             fmt::format("{}@{}", step.source, short_name), step.target}));
            made.dst = true; // the first clone is `dst` itself
        }
        TRY(signals::check());
        TRY(run_cleanup(runner, "zfs", {"set", "mountpoint=/", dst}));
        return {};
    }();
    if (!cloned) {
        return fail(undo_clone(cloned.error(), dst, snapshot, made, runner));
    }
    TRY(std::move(cloned));
    return o;
}

namespace {

// Refuses `be` as the bootfs of `pool` unless it is a file system of that
// pool, asked of zfs unless it is the running one (`named` false): zpool
// would refuse it only in the real run.
Result<void> check_promotable(process::Runner& runner, const std::string& pool,
                              const std::string& be, bool named) {
    if (!is_dataset_name(be)) {
        return fail("refusing to promote {} — not a valid ZFS file system name", text::quote(be));
    }
    if (be.substr(0, be.find('/')) != pool) {
        return fail("refusing to promote {} — it is not in pool {}", be, text::printable(pool));
    }
    const auto slash = be.rfind('/');
    if (!named || slash == std::string::npos) {
        return {}; // mounted at /, or the pool's own root file system
    }
    auto listed = children(runner, be.substr(0, slash));
    if (!listed) {
        return fail("refusing to promote {} — {}", be, listed.error().message());
    }
    for (const auto& child : *listed) {
        if (child.name != be) {
            continue;
        }
        if (child.type != "filesystem") {
            return fail("refusing to promote {} — it is a {}, not a file system", be,
                        text::printable(child.type));
        }
        return {};
    }
    return fail("refusing to promote {} — it does not exist", be);
}

} // namespace

Result<PromoteOutcome> promote(const std::string& pool, const std::optional<std::string>& be,
                               process::Runner& runner, const Context& ctx) {
    PromoteOutcome o;
    o.pool = pool;
    if (be) {
        o.be = *be;
    } else {
        auto running = running_be(runner, ctx);
        if (!running) {
            return fail(
                running.error().context("could not detect running BE (pass <be> explicitly)"));
        }
        o.be = *running;
    }
    TRY(check_promotable(runner, pool, o.be, be.has_value()));
    if (auto prev = zpool_get(runner, pool); prev && *prev != "-") {
        o.previous_bootfs = *prev;
    }
    // Each clone in the environment takes over the snapshots it was made
    // from, up its whole origin chain: the environments it was cloned from
    // then depend on it, not it on them, and can be destroyed.
    const auto all = TRY(clones(runner, o.be.substr(0, o.be.find_first_of("/@"))));
    std::map<std::string, std::string> origin_of;
    for (const auto& c : all) {
        origin_of.emplace(c.name, c.origin);
    }
    for (const auto& c : all) {
        if (c.name != o.be && !c.name.starts_with(o.be + "/")) {
            continue;
        }
        // One promote moves the clone one step up the chain.
        std::string origin = c.origin;
        for (std::size_t step = 0; step <= all.size(); ++step) {
            TRY(run(runner, "zfs", {"promote", c.name}));
            auto next = origin_of.find(origin.substr(0, origin.find('@')));
            if (next == origin_of.end()) {
                break;
            }
            origin = next->second;
        }
    }
    TRY(run(runner, "zpool", {"set", "bootfs=" + o.be, pool}));
    return o;
}

Result<Guarded> guarded(process::Runner& runner, const std::string& pool, const Context& ctx) {
    Guarded g;
    auto bootfs = zpool_get(runner, pool);
    if (!bootfs) {
        return fail(bootfs.error().context(fmt::format("could not read the bootfs of {}", pool)));
    }
    if (*bootfs != "-") {
        g.bootfs = std::move(*bootfs);
    }
    auto running = find_running(runner, ctx);
    if (!running) {
        return fail(running.error().context("could not establish the running BE"));
    }
    g.running = std::move(*running);
    auto once = read_once_next(ctx);
    if (!once) {
        return fail(once.error().context("could not check the one-shot marker"));
    }
    g.once = std::move(*once);
    return g;
}

Result<DestroyOutcome> destroy(const std::string& pool, const std::string& be,
                               process::Runner& runner, const Context& ctx) {
    // `zfs destroy -r` of a parent takes every environment below it, so only
    // an environment itself (or a snapshot of one) is ever named.
    const std::string be_pool = be.substr(0, be.find_first_of("/@"));
    if (!is_entry_name(be_pool, be)) {
        return fail("refusing to destroy {} — only a boot environment (a direct child of "
                    "{}/ROOT) or a snapshot of one can be destroyed{}",
                    text::quote(be), text::printable(be_pool), full_name_hint(runner, be));
    }
    if (be_pool != pool) {
        LOG_DEBUG(k_target, "{} lives in pool {}: its bootfs protects it", be, be_pool);
    }
    auto facts = guarded(runner, be_pool, ctx);
    if (!facts) {
        return fail("refusing to destroy {} — {}", be, facts.error().message());
    }
    if (facts->bootfs && destroy_takes(be, *facts->bootfs)) {
        if (*facts->bootfs == be) {
            return fail("refusing to destroy bootfs ({})", be);
        }
        return fail("refusing to destroy {} — it holds the bootfs ({})", be,
                    text::printable(*facts->bootfs));
    }
    if (facts->running && destroy_takes(be, *facts->running)) {
        if (*facts->running == be) {
            return fail("refusing to destroy running BE ({})", be);
        }
        return fail("refusing to destroy {} — it holds the running BE ({})", be,
                    text::printable(*facts->running));
    }
    if (facts->once && destroy_takes(be, *facts->once)) {
        return fail("refusing to destroy {}: it's the target of {}", be, ctx.marker_path());
    }
    // zfs would refuse these too, but only in the real run: the dry run says it first.
    auto entries = list_entries(runner, be_pool, std::nullopt, std::nullopt);
    if (!entries) {
        return fail("refusing to destroy {} — {}", be, entries.error().message());
    }
    if (std::ranges::none_of(*entries, [&](const BeEntry& e) { return e.dataset == be; })) {
        return fail("refusing to destroy {} — zfs lists no boot environment or snapshot of that "
                    "name",
                    be);
    }
    const auto held = TRY(clones(runner, be_pool));
    for (const auto& c : held) {
        if (destroy_takes(be, c.origin) && !destroy_takes(be, c.name)) {
            return fail("refusing to destroy {} — {} was cloned from {}; destroy {} first, or "
                        "make it the owner of that snapshot with: vorlune-install be promote {} "
                        "--confirm (which also makes it the bootfs)",
                        be, text::printable(c.name), text::printable(c.origin),
                        text::printable(c.name), text::printable(c.name));
        }
    }
    // Once begun, a destroy runs to its end: a signal then ends the process.
    TRY(run_cleanup(runner, "zfs", {"destroy", "-r", be}));
    return DestroyOutcome{.be = be};
}

Json to_json(const CloneOutcome& o) {
    return Json{{"src", o.src}, {"dst", o.dst}, {"snapshot", o.snapshot}, {"dry_run", o.dry_run}};
}

Json to_json(const PromoteOutcome& o) {
    return Json{{"pool", o.pool},
                {"be", o.be},
                {"previous_bootfs", output::or_null(o.previous_bootfs)},
                {"dry_run", o.dry_run}};
}

Json to_json(const DestroyOutcome& o) {
    return Json{{"be", o.be}, {"dry_run", o.dry_run}};
}

std::string render_text(const CloneOutcome& o) {
    return fmt::format("cloned {} -> {} via snapshot {}{}", text::printable(o.src),
                       text::printable(o.dst), text::printable(o.snapshot),
                       output::dry_run_suffix(o.dry_run));
}

std::string render_text(const PromoteOutcome& o) {
    return fmt::format("promoted {} as bootfs on {} (was {}){}", text::printable(o.be),
                       text::printable(o.pool), text::printable(o.previous_bootfs.value_or("none")),
                       output::dry_run_suffix(o.dry_run));
}

std::string render_text(const DestroyOutcome& o) {
    return fmt::format("destroyed {}{}", text::printable(o.be), output::dry_run_suffix(o.dry_run));
}

} // namespace vl::be
