// The manual page renders without warnings and documents every command and
// option the program's own --help screens list.
#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "support/help_words.hpp"
#include "support/support.hpp"

namespace vl::test {
namespace {

bool have_man() {
    return run({"sh", "-c", "command -v man"}).status == 0;
}

// The page as man renders it for a terminal of `width` columns, without
// hyphenation breaks, so that every option name stays in one piece.
std::string rendered(int width) {
    RunOptions opts;
    opts.env["MANWIDTH"] = std::to_string(width);
    opts.env["MAN_KEEP_FORMATTING"] = std::nullopt;
    RunResult r = run({"man", "-l", VORLUNE_MANPAGE}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(ManPage, RendersWithoutWarnings) {
    if (!have_man()) {
        GTEST_SKIP() << "man is not installed";
    }
    ASSERT_TRUE(fs::exists(VORLUNE_MANPAGE))
        << "the manual page was not built (is scdoc installed?)";
    RunOptions opts;
    opts.env["MANWIDTH"] = "80";
    RunResult r = run({"sh", "-c", "man --warnings -l \"$0\" >/dev/null", VORLUNE_MANPAGE}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

TEST(ManPage, IsSectionEight) {
    std::string roff = read_file(VORLUNE_MANPAGE);
    EXPECT_TRUE(std::regex_search(roff, std::regex(R"(\.TH "vorlune-install" "8")")))
        << roff.substr(0, 300);
}

// Every command, at every level, appears as a word of the page.
TEST(ManPage, NamesEveryCommandOfTheHelp) {
    if (!have_man()) {
        GTEST_SKIP() << "man is not installed";
    }
    std::string page = rendered(200);
    int named = 0;
    for (const auto& path : help_command_paths()) {
        for (const auto& sub : help_subcommands(path)) {
            std::regex word("(^|[^a-z-])" + sub + "($|[^a-z-])");
            EXPECT_TRUE(std::regex_search(page, word))
                << "the manual page does not name " << fmt::format("{}", fmt::join(path, " "))
                << " " << sub;
            ++named;
        }
    }
    EXPECT_GE(named, 30);
}

// Every option of every command is documented, so a new option without
// documentation fails here.
TEST(ManPage, NamesEveryOptionOfTheHelp) {
    if (!have_man()) {
        GTEST_SKIP() << "man is not installed";
    }
    std::string page = rendered(200);
    for (const auto& path : help_command_paths()) {
        for (const auto& option : help_options(path)) {
            EXPECT_NE(page.find(option), std::string::npos)
                << "the manual page does not name " << option << " of vorlune-install "
                << fmt::format("{}", fmt::join(path, " "));
        }
    }
}

// The conventions an administrator needs are all there.
TEST(ManPage, DocumentsEnvironmentFilesAndExitStatus) {
    if (!have_man()) {
        GTEST_SKIP() << "man is not installed";
    }
    std::string page = rendered(80);
    for (const char* text : {"ENVIRONMENT", "VORLUNE_LOG", "NO_COLOR", "VORLUNE_INSTALL_OS_DIR",
                             "PATH", "FILES", "EXIT STATUS", "DRY RUNS AND AUTHORISATION", "--json",
                             "/etc/vorlune/keyfile.luks", "/esp/vorlune/once.next", "vorlune.env",
                             "10_vorlune", "/usr/share/vorlune/install-os/"}) {
        EXPECT_NE(page.find(text), std::string::npos) << text;
    }
}

} // namespace
} // namespace vl::test
