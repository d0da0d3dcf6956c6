// The wipe command end to end: fake programs only (PATH holds nothing else),
// except one run of the real sgdisk and wipefs against a loop device over a
// sparse file this test creates.
#include <gtest/gtest.h>

#include "support/cli_harness.hpp"
#include "support/loopdev.hpp"
#include "support/support.hpp"

using vl::test::FakeBin;
using vl::test::fakes_only;
using vl::test::LoopDevice;
using vl::test::run_cli;
using vl::test::run_cli_on_fakes;
using vl::test::TempDir;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

const std::string k_dry_logs = "  INFO [dry-run] sgdisk --zap-all /dev/sdb\n"
                               "  INFO [dry-run] wipefs --all --force /dev/sdb\n"
                               "  INFO [dry-run] sgdisk --zap-all /dev/sdc\n"
                               "  INFO [dry-run] wipefs --all --force /dev/sdc\n";

// Without --yes-really-wipe: the plan is logged and rendered, nothing runs,
// and only the text ends with the hint.
TEST(WipeCli, DryRunLogsThePlanAndRunsNothing) {
    struct Case {
        std::string what;
        Argv args;
        std::string out; // after the logged plan
    };
    const Case cases[] = {
        {"text ends with the hint",
         {"wipe", "/dev/sdb", "/dev/sdc"},
         "wiped 2 disk(s)\n"
         "  /dev/sdb\n"
         "  /dev/sdc\n"
         "(dry-run; no commands executed)\n"
         "\n"
         "Pass --yes-really-wipe to authorize destructive wipe.\n"},
        {"json has no hint",
         {"wipe", "/dev/sdb", "--json", "/dev/sdc"},
         "{\n"
         "  \"wiped\": [\n"
         "    \"/dev/sdb\",\n"
         "    \"/dev/sdc\"\n"
         "  ],\n"
         "  \"dry_run\": true\n"
         "}\n"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        FakeBin bin(tmp / "bin");
        bin.add("sgdisk");
        bin.add("wipefs");
        auto r = run_cli_on_fakes(c.args, bin.path_only());
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.out, k_dry_logs + c.out) << c.what;
        EXPECT_TRUE(bin.calls().empty()) << c.what;
    }
}

TEST(WipeCli, AuthorisedRunsBothProgramsPerDisk) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    bin.add("sgdisk", "sgdisk chatter\n");
    bin.add("wipefs");
    auto r = run_cli({"wipe", "--yes-really-wipe", "/dev/sdb", "/dev/sdc"}, fakes_only(bin));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "wiped 2 disk(s)\n  /dev/sdb\n  /dev/sdc\n"); // programs' output is not shown
    EXPECT_EQ(bin.calls(), (std::vector<Argv>{{"sgdisk", "--zap-all", "/dev/sdb"},
                                              {"wipefs", "--all", "--force", "/dev/sdb"},
                                              {"sgdisk", "--zap-all", "/dev/sdc"},
                                              {"wipefs", "--all", "--force", "/dev/sdc"}}));

    auto json = run_cli({"--json", "wipe", "--yes-really-wipe", "/dev/sdb"}, fakes_only(bin));
    EXPECT_EQ(json.out, "{\n  \"wiped\": [\n    \"/dev/sdb\"\n  ],\n  \"dry_run\": false\n}\n");
}

TEST(WipeCli, Failures) {
    struct Case {
        std::string sgdisk_script; // empty: sgdisk is missing
        std::string err;
    };
    const Case cases[] = {
        {"", "vorlune-install: spawn sgdisk: No such file or directory (os error 2)\n"},
        {"echo out; echo '  Problem opening /dev/sdb for reading! Error is 2.' >&2; exit 2",
         "vorlune-install: sgdisk failed (exit 2): Problem opening /dev/sdb for reading! Error is "
         "2.\n"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        FakeBin bin(tmp / "bin");
        bin.add("wipefs");
        if (!c.sgdisk_script.empty()) {
            bin.add_script("sgdisk", c.sgdisk_script);
        }
        auto r = run_cli({"wipe", "--yes-really-wipe", "/dev/sdb", "/dev/sdc"}, fakes_only(bin));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        for (const auto& call : bin.calls()) {
            EXPECT_EQ(call[0], "sgdisk"); // stopped before wipefs and the second disk
        }
    }
}

TEST(WipeCli, MissingPathAuthorisedReportsTheRealSgdisk) {
    std::string sgdisk = vl::test::system_program("sgdisk");
    if (sgdisk.empty()) {
        GTEST_SKIP() << "sgdisk is not installed";
    }
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    fs::create_symlink(sgdisk, bin.dir() / "sgdisk");
    std::string missing = (tmp / "no-such-disk").string();
    auto r = run_cli({"wipe", "--yes-really-wipe", missing}, fakes_only(bin));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("vorlune-install: sgdisk failed (exit ")) << r.err;
    EXPECT_NE(r.err.find("Problem opening " + missing), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(missing));
}

TEST(WipeCli, NoDiskIsAUsageError) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    for (const Argv& args : {Argv{"wipe"}, Argv{"wipe", "--yes-really-wipe"}}) {
        auto r = run_cli(args, fakes_only(bin));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("disks is required"), std::string::npos) << r.err;
    }
}

// The real programs clear a loop device's GPT: afterwards neither wipefs nor
// sgdisk finds a table or a signature.
TEST(WipeCli, RealProgramsClearAScratchLoop) {
    std::string sgdisk = vl::test::system_program("sgdisk");
    std::string wipefs = vl::test::system_program("wipefs");
    if (sgdisk.empty() || wipefs.empty()) {
        GTEST_SKIP() << "sgdisk or wipefs is not installed";
    }
    TempDir tmp;
    std::string why;
    auto loop = LoopDevice::scratch(tmp / "disk.img", 64ull << 20, why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    const std::string& dev = loop->node();
    auto made = vl::test::run(
        {sgdisk, "--new=1:0:+8M", "--typecode=1:EF00", "--new=2:0:0", "--typecode=2:8309", dev});
    ASSERT_EQ(made.status, 0) << made.err;
    auto before = vl::test::run({wipefs, dev});
    ASSERT_NE(before.out.find("gpt"), std::string::npos) << before.out;

    FakeBin bin(tmp / "bin");
    fs::create_symlink(sgdisk, bin.dir() / "sgdisk");
    fs::create_symlink(wipefs, bin.dir() / "wipefs");
    auto r = run_cli({"wipe", "--yes-really-wipe", dev}, fakes_only(bin));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wiped 1 disk(s)\n  " + dev + "\n");

    auto after = vl::test::run({wipefs, dev});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, ""); // no signature left
    auto table = vl::test::run({sgdisk, "-p", dev});
    EXPECT_NE(table.out.find("Creating new GPT entries in memory."), std::string::npos)
        << table.out; // no table was found on the disk
    auto header = table.out.find("Number  Start (sector)");
    ASSERT_NE(header, std::string::npos) << table.out;
    EXPECT_EQ(table.out.find('\n', header), table.out.size() - 1) << table.out; // no partitions
}

} // namespace
