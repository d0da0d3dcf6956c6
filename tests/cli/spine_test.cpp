// End-to-end checks of the entry point: streams, exit statuses, global
// switches, logging.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/app.hpp"
#include "support/help_words.hpp"
#include "support/support.hpp"

using vl::test::run_cli;

namespace {

TEST(Spine, NoArgumentsPrintsHelpOnStderrWithStatus2) {
    auto r = run_cli({});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: vorlune-install"), std::string::npos);
    EXPECT_NE(r.err.find("vorlune installer: partition, wipe, keyfile, BE, upgrade, install-os."),
              std::string::npos);
}

TEST(Spine, GroupWithoutSubcommandPrintsGroupHelp) {
    for (std::string group : {"topology", "keyfile", "be", "vorlune", "system", "disk"}) {
        auto r = run_cli({group});
        EXPECT_EQ(r.status, 2) << group;
        EXPECT_EQ(r.out, "") << group;
        EXPECT_NE(r.err.find("Subcommands:"), std::string::npos) << group;
    }
}

TEST(Spine, HelpAndVersionGoToStdoutWithStatus0) {
    struct Case {
        std::vector<std::string> args;
        std::string needle;
    };
    const Case cases[] = {
        {{"--help"}, "Usage: vorlune-install"},     {{"-h"}, "Subcommands:"},
        {{"help"}, "Usage: vorlune-install"},       {{"help", "disk"}, "discover"},
        {{"disk", "--help"}, "scan-luks"},          {{"-V"}, "vorlune-install 0.0.1\n"},
        {{"--version"}, "vorlune-install 0.0.1\n"},
    };
    for (const auto& c : cases) {
        auto r = run_cli(c.args);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_NE(r.out.find(c.needle), std::string::npos) << c.args[0] << ": " << r.out;
    }
    EXPECT_EQ(run_cli({"-V"}).out, "vorlune-install 0.0.1\n");
}

// -V/--version belong to the program itself: before the subcommand they print
// the version, after a subcommand name they are a usage error.
TEST(Spine, VersionAfterASubcommandIsAUsageError) {
    const std::vector<std::vector<std::string>> after = {
        {"wipe", "--version", "/dev/x"},
        {"wipe", "-V", "/dev/x"},
        {"disk", "discover", "--version"},
        {"disk", "-V", "discover"},
        {"--json", "keyfile", "create", "/tmp/k", "--version"},
        {"topology", "plan", "--disk", "a", "-V"},
    };
    for (const auto& args : after) {
        auto r = run_cli(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err, "-V/--version is accepted before the subcommand only\n"
                         "Run with --help for more information.\n")
            << args[1];
    }
    for (const std::vector<std::string>& before :
         {std::vector<std::string>{"-V", "disk", "discover"}, {"--json", "--version"}}) {
        auto r = run_cli(before);
        EXPECT_EQ(r.status, 0) << before[0];
        EXPECT_EQ(r.out, "vorlune-install 0.0.1\n") << before[0];
        EXPECT_EQ(r.err, "") << before[0];
    }
}

TEST(Spine, HelpListsTheElevenSubcommandsInOrder) {
    auto out = run_cli({"--help"}).out;
    std::size_t pos = 0;
    for (std::string name : {"install ", "partition ", "topology ", "wipe ", "keyfile ", "be ",
                             "vorlune ", "upgrade ", "install-os ", "system ", "disk "}) {
        auto found = out.find("\n  " + name, pos);
        ASSERT_NE(found, std::string::npos) << name;
        pos = found;
    }
}

TEST(Spine, UsageErrorsExitWith2OnStderr) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--json"}, // global switch without a subcommand
        {"--verbose", "--json"},
        {"frobnicate"},
        {"disk", "nope"},
        {"--json=1", "disk", "discover"}, // the switches take no value
    };
    for (const auto& args : cases) {
        auto r = run_cli(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_FALSE(r.err.empty()) << args[0];
    }
}

} // namespace

namespace {

using vl::test::RunOptions;

// Runs the binary where mlockall must fail (no CAP_IPC_LOCK, no lockable
// memory), so the memory-lock debug event is the one event every command emits.
vl::test::RunResult run_unlockable(std::vector<std::string> args, RunOptions opts = {}) {
    std::vector<std::string> argv{"setpriv", "--bounding-set", "-ipc_lock",
                                  "prlimit", "--memlock=0",    vl::test::cli_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return vl::test::run(argv, opts);
}

// Skips where the memory lock cannot be made to fail.
bool can_fail_mlock() {
#if defined(__SANITIZE_ADDRESS__)
    return false; // the address sanitizer turns mlockall into a no-op
#else
    return vl::test::run({"setpriv", "--version"}).status == 0;
#endif
}

const std::string k_mlock_event = "DEBUG mlockall failed; continuing without a memory lock\n";

// `be gc` without a policy fails before it runs anything, which makes it a
// stable command for the entry point's error path.
TEST(Spine, RunnerErrorIsOneLineOnStderrWithStatus1) {
    auto r = vl::test::run_cli({"be", "gc"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("vorlune-install: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(r.err.back(), '\n');
}

TEST(Spine, GlobalSwitchesWorkBeforeAndAfterTheSubcommand) {
    auto before = vl::test::run_cli({"--json", "--verbose", "be", "gc"});
    auto after = vl::test::run_cli({"be", "gc", "--verbose", "--json"});
    EXPECT_EQ(before.status, after.status);
    EXPECT_EQ(before.err, after.err);
}

TEST(Spine, FailedMemoryLockIsLoggedAtDebugAndIgnored) {
    if (!can_fail_mlock()) {
        GTEST_SKIP() << "mlockall cannot be made to fail here (no setpriv, or a sanitizer build)";
    }
    auto quiet = run_unlockable({"be", "gc"});
    auto verbose = run_unlockable({"--verbose", "be", "gc"});
    EXPECT_EQ(quiet.out, "");
    ASSERT_NE(verbose.out.find(k_mlock_event), std::string::npos) << verbose.out;
    // The failure changes nothing else: same error, same status.
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(quiet.err, verbose.err);
}

TEST(Spine, LogFilterVariableReplacesTheDefaultsAndVerbose) {
    if (!can_fail_mlock()) {
        GTEST_SKIP() << "mlockall cannot be made to fail here (no setpriv, or a sanitizer build)";
    }
    struct Case {
        std::optional<std::string> filter; // VORLUNE_LOG
        bool verbose;
        bool debug_shown;
    };
    const Case cases[] = {
        {"debug", false, true},        // the variable alone enables debug everywhere
        {"vorlune=info", true, false}, // the variable wins over --verbose
        {"vorlune::cli=debug,warn", false, true},
        {"vorlune=loud", true, true}, // invalid: defaults apply, --verbose works
        {"vorlune=loud", false, false},
        {"", true, true}, // empty: as if unset
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        RunOptions opts;
        opts.env["VORLUNE_LOG"] = c.filter;
        std::vector<std::string> args;
        if (c.verbose) {
            args.push_back("--verbose");
        }
        args.push_back("be");
        args.push_back("gc");
        auto r = run_unlockable(args, opts);
        EXPECT_EQ(r.out.find(k_mlock_event) != std::string::npos, c.debug_shown)
            << c.filter.value_or("(unset)") << " verbose=" << c.verbose << ": " << r.out;
    }
}

TEST(Spine, NoColorTurnsEscapesOffOnlyWhenNonEmpty) {
    if (!can_fail_mlock()) {
        GTEST_SKIP() << "mlockall cannot be made to fail here (no setpriv, or a sanitizer build)";
    }
    struct Case {
        std::optional<std::string> no_color;
        bool escapes;
    };
    const Case cases[] = {{"1", false}, {"", true}, {std::nullopt, true}};
    for (const auto& c : cases) {
        RunOptions opts;
        opts.keep_colour = true;
        opts.env["NO_COLOR"] = c.no_color;
        auto r = run_unlockable({"--verbose", "be", "gc"}, opts);
        ASSERT_NE(r.out.find("mlockall failed"), std::string::npos);
        EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.escapes)
            << c.no_color.value_or("(unset)");
    }
}

} // namespace

namespace {

using vl::cli::Reach;
using vl::cli::reach_of;

// Runs the entry point in this process against the whole grammar and keeps
// what it writes through the standard streams. Only for command lines that
// end in the parser (help, version, usage errors): nothing else is written
// through those streams, and no runner may run inside the test process.
vl::test::RunResult run_whole_grammar(const std::vector<std::string>& args) {
    std::vector<std::string> words{"vorlune-install"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::ostringstream out;
    std::ostringstream err;
    std::streambuf* old_out = std::cout.rdbuf(out.rdbuf());
    std::streambuf* old_err = std::cerr.rdbuf(err.rdbuf());
    int status = vl::cli::main(static_cast<int>(words.size()), argv.data(), Reach{});
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    return {status, out.str(), err.str()};
}

TEST(Reach, OfCommandLines) {
    struct Case {
        std::vector<std::string> words;
        bool whole;
        std::string command; // when not whole
    };
    const Case cases[] = {
        {{}, true, ""}, // the help lists every command
        {{"disk", "discover"}, false, "disk"},
        {{"--json", "--verbose", "vorlune", "list"}, false, "vorlune"},
        {{"vorlune", "list", "--boot-dir", "/b", "--json"}, false, "vorlune"},
        {{"--version"}, false, ""}, // the root's switches alone
        {{"-V", "--json"}, false, ""},
        {{"--json"}, true, ""}, // no command: the usage error
        {{"--help"}, true, ""},
        {{"-h", "disk"}, true, ""}, // the root's help
        {{"--version", "disk"}, true, ""},
        {{"help", "disk"}, true, ""},
        {{"disk", "info", "help"}, true, ""},
        {{"disk", "discover", "system", "boot-mode"}, true, ""}, // a second command by name
        {{"disk", "info", "install"}, true, ""},
        {{"frobnicate"}, true, ""},
        {{"--json=1", "disk", "discover"}, true, ""},
        {{"list"}, true, ""},                          // a nested name is no command
        {{"disk", "discover", "list"}, false, "disk"}, // nor does it reach one
    };
    for (const auto& c : cases) {
        Reach r = reach_of(c.words);
        std::string line = fmt::format("{}", fmt::join(c.words, " "));
        EXPECT_EQ(r.whole, c.whole) << line;
        if (!c.whole) {
            EXPECT_EQ(r.command, c.command) << line;
        }
    }
}

// Each top-level command built alone is the same command as in the whole tree.
TEST(Reach, EachCommandAloneIsTheCommandOfTheWholeGrammar) {
    vl::test::ProgramGrammar whole;
    int commands = 0;
    for (const CLI::App* sub : whole.root.get_subcommands({})) {
        if (sub->get_name() == "help") {
            continue;
        }
        CLI::App root;
        vl::cli::Registry reg;
        vl::cli::build_grammar(root, reg, Reach{.whole = false, .command = sub->get_name()});
        auto built = root.get_subcommands({});
        ASSERT_EQ(built.size(), 1u) << sub->get_name();
        EXPECT_EQ(built[0]->get_name(), sub->get_name());
        EXPECT_EQ(built[0]->help(), sub->help()) << sub->get_name();
        ++commands;
    }
    EXPECT_EQ(commands, 11);
}

// Command lines that reach one command (or none) parse with the binary exactly
// as they do against the whole grammar: same streams, same status.
TEST(Reach, PartLinesEndAsAgainstTheWholeGrammar) {
    const std::vector<std::vector<std::string>> lines = {
        {"disk"},         // group help on stderr
        {"disk", "nope"}, // unknown word
        {"disk", "discover", "extra"},
        {"disk", "discover", "--bogus"},
        {"disk", "info"}, // missing positional
        {"disk", "--help"},
        {"--json", "disk", "discover", "-h"},
        {"disk", "discover", "--version"}, // the root's switch after a command
        {"topology", "plan", "--disk"},    // option without its value
        {"topology", "plan", "--help"},
        {"vorlune", "list", "--boot-dir"},
        {"vorlune", "promote"},
        {"vorlune", "list", "--json=1"}, // the switches take no value
        {"be", "gc", "--help"},
        {"keyfile", "rotate", "--help"},
        {"keyfile", "rotate"},
        {"install", "--slot"},
        {"system", "boot-mode", "extra"},
        {"upgrade", "--bogus"},
        {"install-os", "--help"},
        {"partition", "--esp-size"},
        {"wipe", "--bogus"},
        {"--version"},
        {"-V", "--json"},
        {"--verbose", "--version"},
    };
    for (const auto& line : lines) {
        std::string text = fmt::format("{}", fmt::join(line, " "));
        ASSERT_FALSE(reach_of(line).whole) << text << " reaches the whole grammar";
        auto part = vl::test::run_cli(line);
        auto whole = run_whole_grammar(line);
        EXPECT_NE(part.status, 1) << text << ": a runner ran: " << part.err;
        EXPECT_EQ(part.status, whole.status) << text;
        EXPECT_EQ(part.out, whole.out) << text;
        EXPECT_EQ(part.err, whole.err) << text;
    }
}

} // namespace
