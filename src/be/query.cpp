#include "be/environment.hpp"

#include <fmt/format.h>

#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/runner.hpp"
#include "util/text.hpp"

namespace vl::be {

namespace {

constexpr std::string_view k_target = "vorlune::install::be";

// The lines of program output, split at LF with a CR before it removed.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        auto tab = line.find('\t');
        fields.push_back(line.substr(0, tab));
        if (tab == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(tab + 1);
    }
}

// Runs argv with stdin from /dev/null and both outputs captured; a start
// failure is already worded ("spawn zfs: ...").
Result<process::ProcessOutput> capture(std::vector<std::string> argv) {
    process::Command cmd(std::move(argv));
    LOG_DEBUG(k_target, "running: {}", text::lossy_utf8(process::join(cmd.argv)));
    auto out = process::system_runner().run(cmd);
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

std::string Context::marker_path() const { return esp + "/vorlune/once.next"; }

Error other(std::string message) { return Error::other(std::move(message)); }

Result<void> run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // Joined as one vector so that a program without arguments reads "sync failed".
    TRY(process::run_checked(process::system_runner(), process::Command(std::move(argv)), k_wording));
    return {};
}

Result<std::string> zfs(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"zfs"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out =
        TRY(process::run_checked(process::system_runner(), process::Command(std::move(argv)), k_wording));
    return text::lossy_utf8(out.out);
}

Result<std::string> zpool_get(const std::string& pool) {
    auto out = TRY(process::run_checked(
        process::system_runner(),
        process::Command({"zpool", "get", "-H", "-o", "value", "bootfs", pool}),
        {.detail = process::Wording::Detail::LabelAndStderr,
         .label = "zpool get bootfs",
         .log_target = k_target}));
    return std::string(text::trim(text::lossy_utf8(out.out)));
}

Result<std::string> running_be() {
    // Every boot environment carries mountpoint=/ (canmount=noauto), so the
    // property alone does not tell them apart: the running one is the one mounted.
    auto out = TRY(capture({"zfs", "list", "-H", "-o", "name,mountpoint,mounted"}));
    if (!out.success()) {
        return fail("could not enumerate zfs datasets");
    }
    auto running = parse_running(text::lossy_utf8(out.out));
    if (!running) {
        return fail("no dataset has mountpoint=/");
    }
    return std::move(*running);
}

std::optional<std::string> parse_running(std::string_view zfs_output) {
    for (auto line : split_lines(zfs_output)) {
        auto fields = split_tabs(line);
        if (fields.size() >= 3 && fields[1] == "/" && fields[2] == "yes") {
            return std::string(fields[0]);
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_once_next(const Context& ctx) {
    auto content = read_file(ctx.marker_path());
    if (!content || text::check_utf8(*content)) {
        return std::nullopt;
    }
    return parse_once_next(*content);
}

std::optional<std::string> parse_once_next(std::string_view content) {
    for (auto line : split_lines(content)) {
        if (line.starts_with("be=")) {
            return std::string(text::trim(line.substr(3)));
        }
    }
    return std::nullopt;
}

std::string iso8601_utc(std::int64_t unix_seconds) {
    std::int64_t days = unix_seconds / 86400;
    std::int64_t secs = unix_seconds % 86400;
    // Civil from days: eras of 400 years (146097 days) beginning on 0000-03-01.
    std::int64_t z = days + 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t year = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    if (month <= 2) {
        year += 1;
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, secs / 3600,
                       secs % 3600 / 60, secs % 60);
}

std::int64_t unix_seconds(const Clock& clock) {
    auto since = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch());
    return since.count() < 0 ? 0 : since.count();
}

std::string utc_now_iso8601(const Clock& clock) { return iso8601_utc(unix_seconds(clock)); }

Result<ListOutcome> list(const std::string& pool) {
    ListOutcome o;
    o.pool = pool;
    if (auto bootfs = zpool_get(pool); bootfs && *bootfs != "-") {
        o.bootfs = *bootfs;
    }
    if (auto running = running_be()) {
        o.running = *running;
    }
    std::string root = pool + "/ROOT";
    std::string out = TRY(zfs({"list", "-H", "-t", "filesystem,snapshot", "-o",
                               "name,creation,used,mountpoint", "-r", root}));
    o.entries = parse_listing(pool, out, o.bootfs, o.running);
    return o;
}

std::vector<BeEntry> parse_listing(const std::string& pool, std::string_view zfs_output,
                                   const std::optional<std::string>& bootfs,
                                   const std::optional<std::string>& running) {
    std::vector<BeEntry> entries;
    std::string prefix = pool + "/ROOT/";
    for (auto line : split_lines(zfs_output)) {
        auto f = split_tabs(line);
        if (f.size() < 4 || !f[0].starts_with(prefix) ||
            f[0].substr(prefix.size()).find('/') != std::string_view::npos) {
            continue;
        }
        BeEntry e;
        e.dataset = f[0];
        e.creation = std::string(f[1]);
        e.used = std::string(f[2]);
        e.mountpoint = std::string(f[3]);
        e.is_bootfs = bootfs && e.dataset == *bootfs;
        e.is_running = running && e.dataset == *running;
        entries.push_back(std::move(e));
    }
    return entries;
}

Json to_json(const BeEntry& e) {
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"dataset", e.dataset},       {"creation", opt(e.creation)},
                {"used", opt(e.used)},         {"mountpoint", opt(e.mountpoint)},
                {"is_bootfs", e.is_bootfs},    {"is_running", e.is_running}};
}

Json to_json(const ListOutcome& o) {
    Json entries = Json::array();
    for (const auto& e : o.entries) {
        entries.push_back(to_json(e));
    }
    return Json{{"pool", o.pool},
                {"bootfs", o.bootfs ? Json(*o.bootfs) : Json(nullptr)},
                {"running", o.running ? Json(*o.running) : Json(nullptr)},
                {"entries", std::move(entries)}};
}

std::string render_text(const ListOutcome& o) {
    std::string s = fmt::format("pool:    {}\n", o.pool);
    s += fmt::format("bootfs:  {}\n", o.bootfs.value_or("(none)"));
    s += fmt::format("running: {}\n", o.running.value_or("(unknown)"));
    s += fmt::format("{:<60} {:<24} {:<8} {}\n", "dataset", "creation", "used", "flags");
    for (const auto& e : o.entries) {
        std::string flags = std::string(e.is_bootfs ? "B" : "") + (e.is_running ? "R" : "");
        s += fmt::format("{:<60} {:<24} {:<8} {}\n", e.dataset, e.creation.value_or("?"),
                         e.used.value_or("?"), flags);
    }
    return s;
}

} // namespace vl::be
