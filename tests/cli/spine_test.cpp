// End-to-end checks of the entry point: streams, exit statuses, global
// switches, logging.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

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
        {{"--help"}, "Usage: vorlune-install"},
        {{"-h"}, "Subcommands:"},
        {{"help"}, "Usage: vorlune-install"},
        {{"help", "disk"}, "discover"},
        {{"disk", "--help"}, "scan-luks"},
        {{"-V"}, "vorlune-install 0.0.1\n"},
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
        {"--json"},             // global switch without a subcommand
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
    std::vector<std::string> argv{"setpriv", "--bounding-set", "-ipc_lock", "prlimit",
                                  "--memlock=0", vl::test::cli_path()};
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

// `upgrade` always fails, which makes it a stable command for the entry point's error path.
TEST(Spine, RunnerErrorIsOneLineOnStderrWithStatus1) {
    auto r = vl::test::run_cli({"upgrade"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("vorlune-install: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(r.err.back(), '\n');
}

TEST(Spine, GlobalSwitchesWorkBeforeAndAfterTheSubcommand) {
    auto before = vl::test::run_cli({"--json", "--verbose", "upgrade"});
    auto after = vl::test::run_cli({"upgrade", "--verbose", "--json"});
    EXPECT_EQ(before.status, after.status);
    EXPECT_EQ(before.err, after.err);
}

TEST(Spine, FailedMemoryLockIsLoggedAtDebugAndIgnored) {
    if (!can_fail_mlock()) {
        GTEST_SKIP() << "mlockall cannot be made to fail here (no setpriv, or a sanitizer build)";
    }
    auto quiet = run_unlockable({"upgrade"});
    auto verbose = run_unlockable({"--verbose", "upgrade"});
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
        {"debug", false, true},                 // the variable alone enables debug everywhere
        {"vorlune=info", true, false},          // the variable wins over --verbose
        {"vorlune::cli=debug,warn", false, true},
        {"vorlune=loud", true, true},           // invalid: defaults apply, --verbose works
        {"vorlune=loud", false, false},
        {"", true, true},                       // empty: as if unset
        {std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        RunOptions opts;
        opts.env["VORLUNE_LOG"] = c.filter;
        std::vector<std::string> args;
        if (c.verbose) {
            args.push_back("--verbose");
        }
        args.push_back("upgrade");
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
        auto r = run_unlockable({"--verbose", "upgrade"}, opts);
        ASSERT_NE(r.out.find("mlockall failed"), std::string::npos);
        EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.escapes)
            << c.no_color.value_or("(unset)");
    }
}

} // namespace
