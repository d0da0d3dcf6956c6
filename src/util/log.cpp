/*
 * Keeps one process-wide logging state: a filter of target-prefix directives, a colour flag, an
 * optional sink and an output stream. install reads NO_COLOR and the variable named by
 * k_filter_env, and falls back to a default filter. While a sink is set, enabled reports every
 * message as enabled and write hands the message to the sink instead of formatting it. Stream
 * lines carry a UTC timestamp with microseconds and a right-aligned level name.
 */
#include "util/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>
#include <utility>

namespace vl::log {

namespace {

struct State {
    // Until a filter is installed, the single directive, an empty target at Off, silences every
    // message.
    Filter filter{{{"", Level::Off}}};
    bool colour = false;
    Sink sink;
    std::FILE* stream = stdout;
};

State& state() {
    static State s;
    return s;
}

std::optional<Level> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
    };
    for (auto [name, level] : names) {
        // Matching ignores ASCII case, so "WARN" and "Warn" both give Warn.
        if (s.size() == name.size()) {
            bool same = true;
            for (std::size_t i = 0; i < s.size(); ++i) {
                char c = s[i];
                if (c >= 'A' && c <= 'Z') {
                    c = static_cast<char>(c - 'A' + 'a');
                }
                same = same && c == name[i];
            }
            if (same) {
                return level;
            }
        }
    }
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) {
        return false;
    }
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == ':' || c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

std::string_view level_name(Level l) {
    switch (l) {
    case Level::Trace:
        return "TRACE";
    case Level::Debug:
        return "DEBUG";
    case Level::Info:
        return "INFO";
    case Level::Warn:
        return "WARN";
    case Level::Error:
    case Level::Off:
        break;
    }
    return "ERROR";
}

std::string_view level_colour(Level l) {
    switch (l) {
    case Level::Trace:
        return "\x1b[35m";
    case Level::Debug:
        return "\x1b[34m";
    case Level::Info:
        return "\x1b[32m";
    case Level::Warn:
        return "\x1b[33m";
    case Level::Error:
    case Level::Off:
        break;
    }
    return "\x1b[31m";
}

Filter default_filter(bool verbose) {
    // Both strings parse, so the dereference holds: "vorlune=info,warn" gives Info to targets that
    // start with "vorlune" and Warn to everything else.
    return *parse_filter(verbose ? "vorlune=debug,info" : "vorlune=info,warn");
}

} // namespace

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        // The longest matching prefix wins, and the empty target matches everything; because of
        // >=, a later directive of equal length replaces an earlier one. With "vorlune=info,warn",
        // the target "vorlune::lock" matches both directives, and "vorlune" is longer, so Info
        // applies; the target "other" matches only the empty one and gets Warn.
        if (target.starts_with(d.target) && (!best || d.target.size() >= best->target.size())) {
            best = &d;
        }
    }
    // A target that no directive matches, or one whose best match is Off, is silent.
    if (!best || best->level == Level::Off) {
        return false;
    }
    return level >= best->level;
}

std::optional<Filter> parse_filter(std::string_view expr) {
    Filter f;
    while (!expr.empty()) {
        auto comma = expr.find(',');
        std::string_view item = expr.substr(0, comma);
        // The last item has no comma after it, so expr is emptied to end the loop.
        expr = comma == std::string_view::npos ? std::string_view{} : expr.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        // Empty items, as in "a,,b" or after a trailing comma, are skipped.
        if (item.empty()) {
            continue;
        }
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is a level for every target when it names one, and otherwise a target at
            // Trace: "info" gives {"", Info} and "vorlune" gives {"vorlune", Trace}.
            if (auto l = parse_level(item)) {
                f.directives.push_back({"", *l});
            } else if (valid_target(item)) {
                f.directives.push_back({std::string(item), Level::Trace});
            } else {
                return std::nullopt;
            }
            continue;
        }
        auto target = item.substr(0, eq);
        auto level = parse_level(item.substr(eq + 1));
        // One malformed item, such as "x=loud", rejects the whole expression.
        if (!level || !valid_target(target)) {
            return std::nullopt;
        }
        f.directives.push_back({std::string(target), *level});
    }
    // An expression of only commas and spaces yields no directive and is rejected.
    if (f.directives.empty()) {
        return std::nullopt;
    }
    return f;
}

void install(bool verbose) {
    const char* no_colour = std::getenv("NO_COLOR");
    // Setting NO_COLOR to a non-empty value turns colour off; setting it empty leaves colour on.
    bool colour = !(no_colour && *no_colour);
    const char* env = std::getenv(std::string(k_filter_env).c_str());
    std::optional<Filter> filter;
    // An unset, empty or unparsable variable falls back to the default filter, where verbose
    // raises the program's own targets to debug.
    if (env && *env) {
        filter = parse_filter(env);
    }
    install_filter(filter ? *filter : default_filter(verbose), colour);
}

void install_filter(Filter filter, bool colour) {
    state().filter = std::move(filter);
    state().colour = colour;
}

void set_sink(Sink sink) {
    state().sink = std::move(sink);
}

std::FILE* set_stream(std::FILE* stream) {
    return std::exchange(state().stream, stream);
}

bool enabled(Level level, std::string_view target) {
    return state().sink || state().filter.enabled(level, target);
}

std::string format_line(Level level, std::string_view message, bool colour) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm tm{};
    ::gmtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
    auto name = level_name(level);
    if (colour) {
        // The timestamp is dimmed and the level name coloured, each followed by a reset.
        return fmt::format("\x1b[2m{}.{:06}Z\x1b[0m {}{:>5}\x1b[0m {}\n", stamp, tv.tv_usec,
                           level_colour(level), name, message);
    }
    return fmt::format("{}.{:06}Z {:>5} {}\n", stamp, tv.tv_usec, name, message);
}

void write(Level level, std::string_view target, std::string_view message) {
    auto& s = state();
    if (s.sink) {
        s.sink(level, target, message);
        return;
    }
    std::string line = format_line(level, message, s.colour);
    std::fwrite(line.data(), 1, line.size(), s.stream);
}

} // namespace vl::log
