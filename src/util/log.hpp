// The program's one logger: one line per event on standard output, filtered
// by target/level directives ("vorlune=info,warn"). A message is formatted
// only when its level passes the filter.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vl::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

struct Directive {
    std::string target; // empty: every target
    Level level = Level::Info;
};

// A parsed filter expression: comma-separated "target=level", "level" or "target" directives.
struct Filter {
    std::vector<Directive> directives;
    // The most specific directive whose target is a prefix of `target` decides.
    bool enabled(Level level, std::string_view target) const;
};

// Parses a filter expression; nothing when it is malformed.
std::optional<Filter> parse_filter(std::string_view expr);

// The name of the environment variable that replaces the default filter.
inline constexpr std::string_view k_filter_env = "VORLUNE_LOG";

// Installs the logger: the filter from VORLUNE_LOG when set and valid,
// otherwise "vorlune=info,warn" ("vorlune=debug,info" when verbose).
void install(bool verbose);

// Installs an explicit filter and colour choice (tests).
void install_filter(Filter filter, bool colour);

// Replaces where lines go (tests); the default writes to standard output.
using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_sink(Sink sink);

// Sends lines to `stream` instead of standard output (a command whose
// standard output carries one JSON document sends them to standard error);
// returns the stream used before.
std::FILE* set_stream(std::FILE* stream);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// The rendered line without colour: "{time}Z {LEVEL:>5} {message}".
std::string format_line(Level level, std::string_view message, bool colour);

} // namespace vl::log

#define VL_LOG(level, target, ...)                                                                 \
    do {                                                                                           \
        if (::vl::log::enabled((level), (target))) {                                               \
            ::vl::log::write((level), (target), ::fmt::format(__VA_ARGS__));                       \
        }                                                                                          \
    } while (0)
#define LOG_TRACE(target, ...) VL_LOG(::vl::log::Level::Trace, target, __VA_ARGS__)
#define LOG_DEBUG(target, ...) VL_LOG(::vl::log::Level::Debug, target, __VA_ARGS__)
#define LOG_INFO(target, ...) VL_LOG(::vl::log::Level::Info, target, __VA_ARGS__)
#define LOG_WARN(target, ...) VL_LOG(::vl::log::Level::Warn, target, __VA_ARGS__)
#define LOG_ERROR(target, ...) VL_LOG(::vl::log::Level::Error, target, __VA_ARGS__)
