/*
 * These tests cover vl::log. parse_filter builds a per-target level filter in which the most
 * specific target wins and a bare level sets the default for every other target. format_line lays
 * out a timestamp, a right-aligned level and the message. The LOG macros check the installed
 * filter before formatting their arguments. The sink and stream are process-wide, so the tests
 * that change them set them back before they end.
 */
#include <regex>

#include <gtest/gtest.h>

#include "util/log.hpp"

using namespace vl::log;

namespace {

TEST(LogFilter, DefaultsLetOwnInfoAndOthersWarnings) {
    // vorlune=info covers vorlune and its :: children, and the bare warn applies to every other
    // target.
    auto f = parse_filter("vorlune=info,warn");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Info, "vorlune::install::partition"));
    EXPECT_FALSE(f->enabled(Level::Debug, "vorlune::install::partition"));
    EXPECT_FALSE(f->enabled(Level::Info, "libcryptsetup"));
    EXPECT_TRUE(f->enabled(Level::Warn, "libcryptsetup"));
}

TEST(LogFilter, VerboseLetsOwnDebugAndOthersInfo) {
    auto f = parse_filter("vorlune=debug,info");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Debug, "vorlune::cli"));
    EXPECT_FALSE(f->enabled(Level::Debug, "libcryptsetup"));
    EXPECT_TRUE(f->enabled(Level::Info, "libcryptsetup"));
}

TEST(LogFilter, MostSpecificTargetWins) {
    // vorlune::install::be=trace beats vorlune=info for that module, and vorlune=info beats the
    // default warn for the rest of vorlune.
    auto f = parse_filter("warn,vorlune=info,vorlune::install::be=trace");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Trace, "vorlune::install::be"));
    EXPECT_FALSE(f->enabled(Level::Debug, "vorlune::install::partition"));
    EXPECT_TRUE(f->enabled(Level::Info, "vorlune::install::partition"));
    EXPECT_FALSE(f->enabled(Level::Info, "other"));
}

TEST(LogFilter, ParsesOrRejectsExpressions) {
    struct Case {
        std::string expr;
        bool valid;
    };
    const Case cases[] = {
        {"debug", true},
        {"vorlune=debug", true},
        {"vorlune", true}, // a bare target means every level
        {"DEBUG", true},   // level names ignore case
        {"vorlune=off,error", true},
        {"vorlune=loud", false},
        {"=debug", false},
        {"a b=info", false},
        {",", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_filter(c.expr).has_value(), c.valid) << c.expr;
    }
    // off disables even Error for its target.
    EXPECT_FALSE(parse_filter("vorlune=off")->enabled(Level::Error, "vorlune::x"));
}

TEST(LogLine, TimeLevelAndMessageInTheCompactLayout) {
    // INFO is preceded by two spaces, because levels are right-aligned in five columns, as DEBUG
    // and WARN show.
    std::regex plain(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO hello\n)");
    EXPECT_TRUE(std::regex_match(format_line(Level::Info, "hello", false), plain));
    EXPECT_TRUE(
        std::regex_match(format_line(Level::Debug, "x", false), std::regex(R"(\S+Z DEBUG x\n)")));
    EXPECT_TRUE(
        std::regex_match(format_line(Level::Warn, "x", false), std::regex(R"(\S+Z  WARN x\n)")));
    std::string coloured = format_line(Level::Error, "boom", true);
    // With colour enabled, the line contains an ANSI escape sequence.
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.find("ERROR"), std::string::npos);
}

TEST(LogMacros, FormatOnlyWhenEnabled) {
    install_filter(*parse_filter("vorlune=info"), false);
    int formatted = 0;
    struct Counted {
        int* n;
    };
    // count() has a side effect, which shows whether an argument was evaluated.
    auto count = [&] {
        ++formatted;
        return 1;
    };
    // Debug is below the installed info level, so the argument is never evaluated.
    LOG_DEBUG("vorlune::test", "{}", count());
    EXPECT_EQ(formatted, 0);
    std::vector<std::string> seen;
    set_sink([&](Level, std::string_view, std::string_view m) { seen.emplace_back(m); });
    LOG_INFO("vorlune::test", "n={}", count());
    set_sink({});
    EXPECT_EQ(formatted, 1);
    EXPECT_EQ(seen, std::vector<std::string>{"n=1"});
}

TEST(LogStream, LinesGoToTheChosenStreamUntilSetBack) {
    install_filter(*parse_filter("vorlune=info"), false);
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    // set_stream returns the stream it replaces, which here is stdout.
    EXPECT_EQ(set_stream(file), stdout);
    LOG_INFO("vorlune::test", "to the file");
    EXPECT_EQ(set_stream(stdout), file);
    // Installing off keeps later tests from writing through the filter set above.
    install_filter(*parse_filter("off"), false);
    std::rewind(file);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, file);
    std::fclose(file);
    EXPECT_TRUE(std::regex_match(std::string(buf, n), std::regex(R"(\S+Z  INFO to the file\n)")))
        << buf;
}

} // namespace
