// End-to-end checks of the entry point: streams, exit statuses, global
// switches, logging.
#include <gtest/gtest.h>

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
