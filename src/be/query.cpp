/*
 * Implements the read side of ZFS boot environments. It runs zfs and zpool through a
 * process::Runner, parses their tab-separated output and mount tables, checks dataset and snapshot
 * names by their form, and builds the `be list` outcome. Queries go through capture or
 * query_checked, while run and run_cleanup issue changes; run_cleanup and children turn off signal
 * forwarding so that clean-ups can finish. running_be and find_running read the mount table first
 * and fall back to the zfs dataset mounted at /. list gathers bootfs, the running dataset and the
 * listing, and only the listing can fail it.
 */
#include "be/query.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/escape.hpp"
#include "util/log.hpp"
#include "util/mount_table.hpp"
#include "util/runner.hpp"
#include "util/sys.hpp"
#include "util/text.hpp"

namespace vl::be {

// Plain concatenation: an esp of "/esp/" gives "/esp//vorlune/once.next", which resolves to the
// same file.
std::string Context::marker_path() const {
    return esp + "/vorlune/once.next";
}

namespace {

// Every command and query here logs under the boot-environment target.
constexpr std::string_view k_target = k_log_target;

// Runs argv with stdin from /dev/null and both outputs captured; a start
// failure is already worded ("spawn zfs: ...").
Result<process::ProcessOutput> capture(process::Runner& runner, std::vector<std::string> argv) {
    // Only a failure to start becomes an error here; a nonzero exit comes back as output, and the
    // caller checks success() itself.
    process::Command cmd(std::move(argv));
    cmd.log_target = k_target;
    auto out = runner.query(cmd);
    if (!out) {
        return std::unexpected(process::describe_failure(cmd.argv, out.error(), {}));
    }
    return std::move(*out);
}

// "{program} {args} failed: {stderr}".
constexpr process::Wording k_wording{.name = process::Wording::Name::ProgramAndArgs,
                                     .detail = process::Wording::Detail::Stderr,
                                     .log_target = k_target};

} // namespace

Result<void> run(process::Runner& runner, const std::string& program,
                 const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Joined as one vector so that a program without arguments reads "sync failed".
    TRY(process::run_checked(runner, process::Command(std::move(argv)), k_wording));
    return {};
}

Result<void> run_cleanup(process::Runner& runner, const std::string& program,
                         const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Command cmd(std::move(argv));
    // Without this a signal noted during a clean-up would be passed to the command, which could
    // stop it halfway.
    cmd.forward_signals = false;
    TRY(process::run_checked(runner, cmd, k_wording));
    return {};
}

Result<std::string> zfs(process::Runner& runner, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"zfs"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The output is decoded lossily, so bytes that are not UTF-8 do not fail the query.
    auto out = TRY(process::query_checked(runner, process::Command(std::move(argv)), k_wording));
    return text::lossy_utf8(out.out);
}

Result<std::vector<std::string>> descendants(process::Runner& runner, const std::string& dataset) {
    std::vector<std::string> names;
    // With -H and a single column, each line is one name; blank lines, such as the one left by the
    // final newline, are dropped after trimming.
    const std::string out = TRY(zfs(runner, {"list", "-H", "-o", "name", "-r", dataset}));
    for (auto line : text::split_lines(out)) {
        if (auto name = text::trim(line); !name.empty()) {
            names.emplace_back(name);
        }
    }
    return names;
}

Result<std::vector<ChildDataset>> children(process::Runner& runner, const std::string& parent) {
    // A clean-up asks this after a signal was noted: the query still runs,
    // and the signal is not passed on to it.
    process::Command cmd(
        {"zfs", "list", "-H", "-o", "name,type", "-t", "filesystem,volume", "-d", "1", parent});
    cmd.forward_signals = false;
    const std::string out =
        text::lossy_utf8(TRY(process::query_checked(runner, cmd, k_wording)).out);
    std::vector<ChildDataset> found;
    for (auto line : text::split_lines(out)) {
        auto f = text::split(line, '\t');
        // At depth 1, zfs lists the parent itself as well, and the first field drops it. A line
        // with fewer than two tab fields is ignored.
        if (f.size() >= 2 && f[0] != parent) {
            found.push_back({std::string(f[0]), std::string(f[1])});
        }
    }
    return found;
}

Result<std::vector<CloneOrigin>> clones(process::Runner& runner, const std::string& pool) {
    std::string out = TRY(
        zfs(runner, {"list", "-H", "-t", "filesystem,volume", "-o", "name,origin", "-r", pool}));
    std::vector<CloneOrigin> found;
    for (auto line : text::split_lines(out)) {
        auto f = text::split(line, '\t');
        // zfs shows "-" as the origin of a dataset that is not a clone. For example,
        // "tank/ROOT/b<TAB>tank/ROOT/a@s" yields {tank/ROOT/b, tank/ROOT/a@s}.
        if (f.size() >= 2 && f[1] != "-") {
            found.push_back({std::string(f[0]), std::string(f[1])});
        }
    }
    return found;
}

Result<std::string> zpool_get(process::Runner& runner, const std::string& pool) {
    auto out = TRY(process::query_checked(
        runner, process::Command({"zpool", "get", "-H", "-o", "value", "bootfs", pool}),
        {.detail = process::Wording::Detail::LabelAndStderr,
         .label = "zpool get bootfs",
         .log_target = k_target}));
    // Trimming turns "-\n" into "-", which list treats as an unset bootfs.
    return std::string(text::trim(text::lossy_utf8(out.out)));
}

namespace {

// parse_running expects these three columns in this order.
const std::vector<std::string> k_mounted_query = {"zfs", "list", "-H", "-o",
                                                  "name,mountpoint,mounted"};

// The mount table's zfs root, when the table can be read and shows one.
std::optional<std::string> mountinfo_root(const Context& ctx) {
    // An unreadable table gives none, so the caller falls back to asking zfs.
    auto table = read_file(ctx.mountinfo);
    return table ? parse_mountinfo_root(*table) : std::nullopt;
}

bool is_component(std::string_view c) {
    // Dots are allowed as characters, so "a..b" passes, but the components "." and ".." alone are
    // refused.
    if (c.empty() || c == "." || c == "..") {
        return false;
    }
    return std::ranges::all_of(c, [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '-' || ch == '.' || ch == ':' || ch == ' ';
    });
}

} // namespace

Result<std::string> running_be(process::Runner& runner, const Context& ctx) {
    // The mount table wins: the root is found even when its mountpoint property is not /.
    if (auto root = mountinfo_root(ctx)) {
        return std::move(*root);
    }
    // Every boot environment carries mountpoint=/ (canmount=noauto), so the
    // property alone does not tell them apart: the running one is the one mounted.
    auto out = TRY(capture(runner, k_mounted_query));
    // This failure leaves out zfs's stderr, unlike the wording in find_running.
    if (!out.success()) {
        return fail("could not enumerate zfs datasets");
    }
    auto running = parse_running(text::lossy_utf8(out.out));
    if (!running) {
        return fail("no dataset has mountpoint=/");
    }
    return std::move(*running);
}

Result<std::optional<std::string>> find_running(process::Runner& runner, const Context& ctx) {
    if (auto root = mountinfo_root(ctx)) {
        // Already an optional, so it is returned as it is.
        return root;
    }
    // "zfs list -H -o name,mountpoint,mounted failed: {stderr}"
    auto out = TRY(process::query_checked(runner, process::Command(k_mounted_query), k_wording));
    return parse_running(text::lossy_utf8(out.out));
}

std::string full_name_hint(process::Runner& runner, const std::string& name,
                           const std::optional<std::string>& beside) {
    // A name holding "/" or "@" is taken as already full, and an empty one gets no hint.
    if (name.empty() || name.find_first_of("/@") != std::string::npos) {
        return {};
    }
    std::vector<std::string> found;
    bool pool = false;
    // A failed listing is ignored: found stays empty and the generic hint below follows.
    if (auto out = process::query_checked(runner, process::Command(k_mounted_query), k_wording)) {
        const std::string listed = text::lossy_utf8(out->out); // the lines' storage
        for (auto line : text::split_lines(listed)) {
            const std::string_view dataset = text::split(line, '\t')[0];
            if (dataset == name) {
                return {}; // a pool's own name: not meant as an environment
            }
            const auto slash = dataset.find('/');
            if (dataset.substr(0, slash) == name) {
                pool = true; // a pool's own name: not meant as an environment
            }
            // substr from the first slash requires the environment to sit directly under a pool's
            // ROOT. "tank/ROOT/a" matches name "a"; "tank/x/ROOT/a" yields "/x/ROOT/a" and does
            // not.
            if (slash != std::string_view::npos && dataset.substr(slash) == "/ROOT/" + name) {
                found.emplace_back(dataset);
            }
        }
    }
    if (pool) {
        return {};
    }
    if (found.size() == 1) {
        return fmt::format("; name it in full: {}", found.front());
    }
    if (found.size() > 1) {
        std::string all;
        for (const auto& f : found) {
            // For example, "tank/ROOT/a, rpool/ROOT/a".
            all += (all.empty() ? "" : ", ") + f;
        }
        return fmt::format("; name it in full: one of {}", all);
    }
    if (beside) {
        return fmt::format("; name it in full, as {}/{}", *beside, text::printable(name));
    }
    return fmt::format("; name it in full, as POOL/ROOT/{}", text::printable(name));
}

namespace {

// `path` without trailing slashes (the root stays "/").
std::string_view without_trailing_slashes(std::string_view path) {
    // The size check keeps the root intact: "/esp//" becomes "/esp", and "//" becomes "/".
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    return path;
}

bool same_mount_point(std::string_view field, std::string_view mount_point) {
    // Only the table field is unescaped, since mountinfo and fstab write a space as \040:
    // "/my\040esp" matches "/my esp".
    return without_trailing_slashes(text::unescape_octal(field)) ==
           without_trailing_slashes(mount_point);
}

} // namespace

bool mountinfo_mounts(std::string_view mountinfo, std::string_view mount_point) {
    for (auto line : text::split_lines(mountinfo)) {
        auto fields = text::fields(line);
        // id parent major:minor root mount-point ...
        if (fields.size() >= 5 && same_mount_point(fields[4], mount_point)) {
            return true;
        }
    }
    return false;
}

bool mount_unit_mounts(std::string_view unit, std::string_view mount_point) {
    bool in_mount = false;
    std::optional<std::string_view> where;
    for (auto line : text::split_lines(unit)) {
        line = text::trim(line);
        // systemd treats lines starting with "#" or ";" as comments.
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.front() == '[') {
            // Any other section header ends [Mount], so a Where= under [Unit] is ignored.
            in_mount = line == "[Mount]";
            continue;
        }
        const auto eq = line.find('=');
        if (!in_mount || eq == std::string_view::npos ||
            text::trim(line.substr(0, eq)) != "Where") {
            continue;
        }
        where = text::trim(line.substr(eq + 1));
    }
    return where && !where->empty() &&
           without_trailing_slashes(*where) == without_trailing_slashes(mount_point);
}

bool fstab_mounts(std::string_view fstab, std::string_view mount_point) {
    for (auto line : text::split_lines(fstab)) {
        auto fields = text::fields(line);
        // device mount-point type options [dump [pass]]
        if (fields.size() >= 2 && !fields[0].starts_with('#') &&
            same_mount_point(fields[1], mount_point)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> parse_mountinfo_root(std::string_view mountinfo) {
    std::optional<std::string> root;
    for (const auto& e : mount_table::parse(mountinfo)) {
        if (e.point != "/") {
            continue;
        }
        // A later mount at / hides an earlier one, whatever either is. The
        // source may hold any bytes; the name goes into JSON.
        root = e.type == "zfs" ? std::optional(text::lossy_utf8(e.source)) : std::nullopt;
    }
    return root;
}

bool is_dataset_name(std::string_view name) {
    // The pool part must start with a letter. Spaces at either end are refused because the
    // marker's reader trims them, which would change the name.
    if (name.empty() || name.size() > 255 || name.front() == ' ' || name.back() == ' ' ||
        !((name.front() >= 'a' && name.front() <= 'z') ||
          (name.front() >= 'A' && name.front() <= 'Z'))) {
        return false;
    }
    // Walks the slash-separated components: "tank//a" and "tank/" fail on their empty component.
    for (;;) {
        auto slash = name.find('/');
        if (!is_component(name.substr(0, slash))) {
            return false;
        }
        if (slash == std::string_view::npos) {
            return true;
        }
        name.remove_prefix(slash + 1);
    }
}

bool is_entry_name(const std::string& pool, std::string_view name) {
    const std::string prefix = pool + "/ROOT/";
    const auto at = name.find('@');
    const std::string_view dataset = name.substr(0, at);
    if (!name.starts_with(prefix) || !is_dataset_name(dataset) ||
        dataset.find('/', prefix.size()) != std::string_view::npos) {
        return false;
    }
    // For "tank/ROOT/a@s" the snapshot form is checked in full; a second "@" fails is_component on
    // the short name.
    return at == std::string_view::npos || is_snapshot_name(name);
}

bool is_snapshot_name(std::string_view name) {
    auto at = name.find('@');
    // The 255-byte limit applies to the whole name, snapshot part included.
    return at != std::string_view::npos && is_dataset_name(name.substr(0, at)) &&
           is_component(name.substr(at + 1)) && name.size() <= 255;
}

bool destroy_takes(std::string_view name, std::string_view target) {
    if (target == name) {
        return true;
    }
    auto at = name.find('@');
    if (at == std::string_view::npos) {
        // The separator check keeps "tank/a" from taking "tank/ab"; it takes "tank/a/b" and
        // "tank/a@s".
        return target.size() > name.size() && target.starts_with(name) &&
               (target[name.size()] == '/' || target[name.size()] == '@');
    }
    std::string_view dataset = name.substr(0, at);
    std::string_view snap = name.substr(at); // "@short"
    // "tank/a@s" takes "tank/a/b@s" but not "tank/ab@s" (no slash), "tank/a/b@t", or
    // "tank/a/b@x@s", because the first "@" must start the snapshot part. Equality was handled
    // above, so the target must be longer.
    return target.size() > dataset.size() + snap.size() && target.starts_with(dataset) &&
           target[dataset.size()] == '/' && target.ends_with(snap) &&
           target.find('@') == target.size() - snap.size();
}

std::optional<std::string> parse_running(std::string_view zfs_output) {
    for (auto line : text::split_lines(zfs_output)) {
        auto fields = text::split(line, '\t');
        // The first matching line wins. mounted must be "yes" because every boot environment
        // carries mountpoint=/.
        if (fields.size() >= 3 && fields[1] == "/" && fields[2] == "yes") {
            return std::string(fields[0]);
        }
    }
    return std::nullopt;
}

std::string iso8601_utc(std::int64_t unix_seconds) {
    using namespace std::chrono;
    const sys_seconds at{seconds{unix_seconds}};
    // floor rounds toward earlier days, so the date stays right before the epoch too. For example,
    // 86399 gives "1970-01-01T23:59:59Z".
    const auto day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::int64_t unix_seconds(const Clock& clock) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch());
    // A clock before the epoch clamps to 0, giving "1970-01-01T00:00:00Z".
    return since.count() < 0 ? 0 : since.count();
}

std::string utc_now_iso8601(const Clock& clock) {
    return iso8601_utc(unix_seconds(clock));
}

Result<ListOutcome> list(process::Runner& runner, const std::string& pool, const Context& ctx) {
    ListOutcome o;
    o.pool = pool;
    // A failed query or "-" leaves bootfs unset, and the error is dropped.
    if (auto bootfs = zpool_get(runner, pool); bootfs && *bootfs != "-") {
        o.bootfs = *bootfs;
    }
    // A running_be error is dropped too: running stays none and is shown as "(unknown)".
    if (auto running = running_be(runner, ctx)) {
        o.running = *running;
    }
    o.entries = TRY(list_entries(runner, pool, o.bootfs, o.running));
    return o;
}

Result<std::vector<BeEntry>> list_entries(process::Runner& runner, const std::string& pool,
                                          const std::optional<std::string>& bootfs,
                                          const std::optional<std::string>& running) {
    // This lists every depth below ROOT; parse_listing drops the deeper datasets.
    std::string out = TRY(zfs(runner, {"list", "-H", "-t", "filesystem,snapshot", "-o",
                                       "name,creation,used,mountpoint", "-r", pool + "/ROOT"}));
    return parse_listing(pool, out, bootfs, running);
}

std::vector<BeEntry> parse_listing(const std::string& pool, std::string_view zfs_output,
                                   const std::optional<std::string>& bootfs,
                                   const std::optional<std::string>& running) {
    std::vector<BeEntry> entries;
    std::string prefix = pool + "/ROOT/";
    for (auto line : text::split_lines(zfs_output)) {
        auto f = text::split(line, '\t');
        // "tank/ROOT/a@s" is kept. "tank/ROOT/a/var" and "tank/ROOT/a/var@s" are dropped for the
        // slash after the prefix.
        if (f.size() < 4 || !f[0].starts_with(prefix) ||
            f[0].substr(prefix.size()).find('/') != std::string_view::npos) {
            continue;
        }
        BeEntry e;
        e.dataset = f[0];
        e.creation = std::string(f[1]);
        e.used = std::string(f[2]);
        e.mountpoint = std::string(f[3]);
        // The comparison uses the full name, so a snapshot line never matches a bootfs or running
        // dataset.
        e.is_bootfs = bootfs && e.dataset == *bootfs;
        e.is_running = running && e.dataset == *running;
        entries.push_back(std::move(e));
    }
    return entries;
}

Json to_json(const BeEntry& e) {
    using output::or_null;
    return Json{{"dataset", e.dataset},     {"creation", or_null(e.creation)},
                {"used", or_null(e.used)},  {"mountpoint", or_null(e.mountpoint)},
                {"is_bootfs", e.is_bootfs}, {"is_running", e.is_running}};
}

Json to_json(const ListOutcome& o) {
    Json entries = Json::array();
    for (const auto& e : o.entries) {
        entries.push_back(to_json(e));
    }
    return Json{{"pool", o.pool},
                {"bootfs", output::or_null(o.bootfs)},
                {"running", output::or_null(o.running)},
                {"entries", std::move(entries)}};
}

std::string render_text(const ListOutcome& o) {
    // Every value may come from zfs: control characters reach the terminal only as escapes.
    auto shown = [](const std::optional<std::string>& v, std::string_view absent) {
        return v ? text::escape_controls(*v) : std::string(absent);
    };
    std::string s = fmt::format("pool:    {}\n", text::escape_controls(o.pool));
    s += fmt::format("bootfs:  {}\n", shown(o.bootfs, "(none)"));
    s += fmt::format("running: {}\n", shown(o.running, "(unknown)"));
    // fmt pads to these widths but does not cut, so a longer value shifts the later columns of its
    // row.
    s += fmt::format("{:<60} {:<24} {:<8} {}\n", "dataset", "creation", "used", "flags");
    for (const auto& e : o.entries) {
        // An entry that is both bootfs and running shows "BR".
        std::string flags = std::string(e.is_bootfs ? "B" : "") + (e.is_running ? "R" : "");
        s += fmt::format("{:<60} {:<24} {:<8} {}\n", text::escape_controls(e.dataset),
                         shown(e.creation, "?"), shown(e.used, "?"), flags);
    }
    return s;
}

} // namespace vl::be
