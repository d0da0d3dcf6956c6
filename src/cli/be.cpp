// `be`: list, clone, boot-next, promote, destroy and gc of ZFS boot
// environments. Changing subcommands are dry runs unless authorised.
#include "cli/be.hpp"

#include <cstdio>
#include <limits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "be/change.hpp"
#include "be/gc.hpp"
#include "be/marker.hpp"
#include "cli/dry_run.hpp"
#include "cli/present.hpp"
#include "upgrade/services.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::cli {

namespace {

// Runs `op` with the system runner when `authorised`, otherwise with a
// recorder whose plan is logged as "[dry-run] ..." events once `op` returns,
// whatever it returned.
template <class Op> auto changing(bool authorised, Op&& op) {
    // The runner handed to `op` is the system runner when authorised and a recorder otherwise; the
    // plan is logged before the result is looked at, so a failed dry run still shows the steps it
    // recorded.
    Changing changes(authorised);
    auto result = op(changes.runner());
    changes.log_plan(be::k_log_target);
    // Only a successful outcome is marked as a dry run or not; an error goes back unchanged.
    if (result) {
        result->dry_run = changes.dry_run();
    }
    return result;
}

struct ListArgs {
    std::string pool = "rpool";
};

struct CloneArgs {
    std::string src;
    std::string dst;
    bool confirm = false;
};

struct BootNextArgs {
    std::string be;
    bool confirm = false;
};

struct PromoteArgs {
    std::string be; // empty: the running environment
    std::string pool = "rpool";
    bool confirm = false;
};

struct DestroyArgs {
    std::string be;
    std::string pool = "rpool";
    bool yes = false;
};

struct GcArgs {
    std::string pool = "rpool";
    // Optional so that an unset option differs from zero: `--keep 0` gives Keep{0}, while neither
    // option set is refused by gc_policy.
    std::optional<std::uint64_t> keep;
    std::optional<std::uint32_t> older_than;
    bool confirm = false;
};

// Runs a changing operation as `changing` does and prints its outcome. A
// SIGINT, SIGTERM or SIGHUP ends the process only once the operation has
// unwound and its outcome or its error is shown, so that the operator learns
// what was left.
template <class Op>
Result<void> act(bool authorised, const Globals& g, std::string_view hint, Op&& op) {
    signals::DeferTermination deferred;
    // Called while `deferred` is alive, so a signal that arrives mid-operation waits until this
    // function returns.
    auto o = changing(authorised, std::forward<Op>(op));
    if (!o) {
        // With a termination signal pending, the process ends once `deferred` is gone, before the
        // entry point could print the error, so it is printed here; stdout is flushed first so
        // that earlier output comes before it.
        if (signals::pending() != 0) {
            std::fflush(stdout);
            fmt::print(stderr, "vorlune-install: {}\n", o.error().message());
        }
        return std::unexpected(o.error());
    }
    // The hint is printed after JSON output too.
    return present(*o, g, {.dry_run = o->dry_run, .hint = hint, .hint_after_json = true});
}

// An unsigned decimal option no larger than `max`, stored once it parses;
// anything else is a usage error.
template <class T>
CLI::Option* add_unsigned(CLI::App* app, const std::string& name, std::optional<T>& into,
                          const std::string& value_name) {
    // The dereference relies on the check below, which CLI11 runs before this callback and which
    // rejects every string parse_unsigned refuses.
    auto* opt = app->add_option_function<std::string>(name, [&into](const std::string& s) {
        into = static_cast<T>(*text::parse_unsigned(s, std::numeric_limits<T>::max()));
    });
    opt->type_name(value_name);
    // CLI11 treats an empty string as accepted and any other string as the error text; for a
    // uint32_t option, "4294967296" exceeds the maximum and is refused here.
    opt->check(CLI::Validator(
        [](std::string& s) -> std::string {
            auto n = text::parse_unsigned(s, std::numeric_limits<T>::max());
            return n ? std::string() : n.error();
        },
        ""));
    return opt;
}

// An upgrade killed while it held services leaves its policy file behind:
// booted, such a system starts no service through invoke-rc.d. Said on
// standard error, so that the listing (JSON too) stays as it is.
void warn_left_hold(const std::string& root) {
    auto left = upgrade::find_left_hold(root);
    // A failed lookup is handled like no hold at all: the listing has already been shown, and the
    // warning only adds to it.
    if (!left || !*left) {
        return;
    }
    // Flushed first so that the listing on stdout comes before the warning when both reach one
    // terminal.
    std::fflush(stdout);
    fmt::print(stderr,
               "vorlune-install: warning: an interrupted upgrade left its service hold in {}: "
               "services here cannot be started or stopped through invoke-rc.d; the next "
               "upgrade removes it, or now: {}\n",
               (*left)->sbin, upgrade::left_hold_removal(**left));
}

Result<be::GcPolicy> gc_policy(const GcArgs& a) {
    if (a.keep && a.older_than) {
        return fail("--keep and --older-than are mutually exclusive");
    }
    if (a.keep) {
        return be::Keep{*a.keep};
    }
    if (a.older_than) {
        return be::OlderThan{*a.older_than};
    }
    // There is no default policy: `gc` without either option fails before anything runs, dry run
    // included.
    return fail("specify either --keep <N> or --older-than <DAYS>");
}

} // namespace

void add_be(CLI::App& root, Registry& reg, be::Context ctx) {
    auto* group = root.add_subcommand(
        "be", "Boot Environment lifecycle: list / clone / boot-next / promote / destroy / gc");

    auto* list = group->add_subcommand(
        "list", "List all BEs under `<pool>/ROOT/*` with creation time, size, snapshot ref");
    // Each subcommand's values live in a shared_ptr held by both the parser's bindings and the
    // action, so they outlive this function and hold the parsed values when the registry
    // dispatches.
    auto la = std::make_shared<ListArgs>();
    list->add_option("--pool", la->pool)->type_name("POOL")->default_str("rpool");
    // Listing changes nothing, so it runs with the system runner directly and has no dry run; the
    // hold warning follows only a successful presentation, since TRY returns first on error.
    reg.on_run(list, [la, ctx](const Globals& g) -> Result<void> {
        auto o = TRY(be::list(process::system_runner(), la->pool, ctx));
        TRY(present(o, g));
        warn_left_hold(ctx.root);
        return {};
    });

    auto* clone = group->add_subcommand("clone", "Snapshot then clone `<src>` into `<dst>`");
    auto ca = std::make_shared<CloneArgs>();
    clone->add_option("SRC", ca->src)->required();
    clone->add_option("DST", ca->dst)->required();
    clone->add_flag("--confirm", ca->confirm,
                    "Authorize the destructive snapshot + clone. Default is dry-run");
    reg.on_run(clone, [ca, ctx](const Globals& g) -> Result<void> {
        // The operation captures by reference; this is sound because act runs it before returning.
        return act(ca->confirm, g, "Pass --confirm to actually snapshot + clone.",
                   [&](process::Runner& r) { return be::clone(ca->src, ca->dst, r, ctx); });
    });

    auto* next = group->add_subcommand(
        "boot-next",
        "Write `/esp/vorlune/once.next` so the next boot tries `<be>` without changing bootfs");
    auto na = std::make_shared<BootNextArgs>();
    next->add_option("BE", na->be)->required();
    next->add_flag("--confirm", na->confirm,
                   "Authorize the ESP remount-rw + write. Default is dry-run");
    reg.on_run(next, [na, ctx](const Globals& g) -> Result<void> {
        return act(na->confirm, g, "Pass --confirm to actually write the marker.",
                   [&](process::Runner& r) { return be::boot_next(na->be, r, ctx); });
    });

    auto* promote = group->add_subcommand(
        "promote", "`zpool set bootfs=<be>`. Defaults to the currently-running BE");
    auto pa = std::make_shared<PromoteArgs>();
    // Kept to tell whether BE was given: with a count of zero, `name` stays empty and promote
    // receives no name, meaning the running environment.
    auto* be_opt = promote->add_option("BE", pa->be);
    promote->add_option("--pool", pa->pool)->type_name("POOL")->default_str("rpool");
    promote->add_flag("--confirm", pa->confirm, "Authorize the bootfs change. Default is dry-run");
    reg.on_run(promote, [pa, be_opt, ctx](const Globals& g) -> Result<void> {
        std::optional<std::string> name;
        if (be_opt->count() > 0) {
            name = pa->be;
        }
        return act(pa->confirm, g, "Pass --confirm to actually set bootfs.",
                   [&](process::Runner& r) { return be::promote(pa->pool, name, r, ctx); });
    });

    auto* destroy = group->add_subcommand(
        "destroy", "`zfs destroy -r <be>`. Refuses if bootfs / running / boot-next target");
    auto da = std::make_shared<DestroyArgs>();
    destroy->add_option("BE", da->be)->required();
    destroy->add_option("--pool", da->pool)->type_name("POOL")->default_str("rpool");
    destroy->add_flag("--yes", da->yes, "Required confirmation");
    reg.on_run(destroy, [da, ctx](const Globals& g) -> Result<void> {
        // Destroy is authorised by --yes rather than --confirm.
        return act(da->yes, g, "Pass --yes to actually destroy.",
                   [&](process::Runner& r) { return be::destroy(da->pool, da->be, r, ctx); });
    });

    auto* gc = group->add_subcommand(
        "gc", "Batch cleanup: keep the N most recent or destroy older than D days");
    auto ga = std::make_shared<GcArgs>();
    gc->add_option("--pool", ga->pool)->type_name("POOL")->default_str("rpool");
    // T follows the field: --keep accepts values up to the uint64_t maximum, --older-than up to
    // the uint32_t maximum.
    auto* keep = add_unsigned(gc, "--keep", ga->keep, "N");
    auto* older = add_unsigned(gc, "--older-than", ga->older_than, "DAYS");
    // Both options together are then a parse error, so the command line fails with a usage message
    // before any action runs.
    keep->excludes(older);
    gc->add_flag("--confirm", ga->confirm, "Authorize the destroy. Default is dry-run");
    reg.on_run(gc, [ga, ctx](const Globals& g) -> Result<void> {
        // Resolved before act, so a missing policy fails without logging a plan or deferring
        // signals.
        be::GcPolicy policy = TRY(gc_policy(*ga));
        return act(ga->confirm, g, "Pass --confirm to actually destroy.",
                   [&](process::Runner& r) { return be::gc(ga->pool, policy, r, ctx); });
    });
}

void add_be(CLI::App& root, Registry& reg) {
    // A default Context is the live host's ESP and clock.
    add_be(root, reg, be::Context{});
}

} // namespace vl::cli
