// The wipe sequence per disk, its stop at the first failing program, and its
// own messages: against the fake runner where only the argument vectors and
// the programs' ends matter, and against recording fake programs (PATH
// holding only them) where the start of a real program does.
#include <gtest/gtest.h>

#include <csignal>

#include "cli/dry_run.hpp"
#include "prepare/wipe.hpp"
#include "support/disk_tree.hpp"
#include "support/env.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

using vl::test::DiskTree;
using vl::test::ended;
using vl::test::FakeRunner;
using vl::test::FakesOnPath;
using vl::test::killed;
using vl::test::LogCapture;
using Argv = std::vector<std::string>;

namespace {

// A host on which every disk these tests name is a free whole disk.
const vl::disk::UsageProbe& free_host() {
    static DiskTree tree;
    static const vl::disk::UsageProbe probe = [] {
        unsigned minor = 0;
        for (const char* name : {"sdb", "sdc", "sdd", "nvme1n1", "sd\xff"}) {
            tree.add_disk(name, 8, minor, 2);
            minor += 16;
        }
        return tree.probe();
    }();
    return probe;
}

TEST(WipeExecute, NoDisks) {
    vl::process::PlanRecorder plan{vl::process::system_runner()};
    auto o = vl::prepare::wipe_disks({}, plan, free_host());
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(), "no disks to wipe");
}

TEST(WipeExecute, DryRunLogsAndRunsNothing) {
    FakesOnPath fakes{"sgdisk", "wipefs"};
    LogCapture log;
    vl::process::PlanRecorder plan{vl::process::system_runner()};
    auto o = vl::prepare::wipe_disks({"/dev/sdb", "/dev/nvme1n1"}, plan, free_host());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_TRUE(fakes.bin.calls().empty());
    EXPECT_TRUE(log.lines.empty());
    vl::cli::log_dry_run(vl::prepare::k_wipe_log_target, plan);
    EXPECT_EQ(log.lines, (Argv{"[dry-run] sgdisk --zap-all /dev/sdb",
                               "[dry-run] wipefs --all --force /dev/sdb",
                               "[dry-run] sgdisk --zap-all /dev/nvme1n1",
                               "[dry-run] wipefs --all --force /dev/nvme1n1"}));
    EXPECT_EQ(o->wiped, (Argv{"/dev/sdb", "/dev/nvme1n1"}));
    EXPECT_TRUE(o->dry_run);
}

TEST(WipeExecute, ExactProgramsInOrderAndNothingLogged) {
    FakeRunner runner;
    LogCapture log;
    auto o = vl::prepare::wipe_disks({"/dev/sdb", "/dev/sdc"}, runner, free_host());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(runner.calls(), (std::vector<Argv>{{"sgdisk", "--zap-all", "/dev/sdb"},
                                                 {"wipefs", "--all", "--force", "/dev/sdb"},
                                                 {"sgdisk", "--zap-all", "/dev/sdc"},
                                                 {"wipefs", "--all", "--force", "/dev/sdc"}}));
    EXPECT_TRUE(log.lines.empty());
}

TEST(WipeExecute, FirstFailureStopsWithProgramNameAndStderr) {
    struct Case {
        std::string what;
        std::vector<vl::process::RunResult> results; // of the calls in turn
        std::string message;
        std::size_t calls;
    };
    const Case cases[] = {
        {"sgdisk on the second disk: stdout is not part of the message",
         {ended(0), ended(0), ended(4, "noise\n", "\n  Problem opening /dev/sdc!  \n")},
         "sgdisk failed (exit 4): Problem opening /dev/sdc!",
         3},
        {"wipefs on the first disk",
         {ended(0), ended(1, "", "wipefs: error: /dev/sdb: probing initialization failed\n")},
         "wipefs failed (exit 1): wipefs: error: /dev/sdb: probing initialization failed",
         2},
        {"a signal is exit -1", {ended(0), killed(SIGKILL)}, "wipefs failed (exit -1): ", 2},
    };
    for (const auto& c : cases) {
        FakeRunner runner(c.results);
        auto o = vl::prepare::wipe_disks({"/dev/sdb", "/dev/sdc", "/dev/sdd"}, runner, free_host());
        ASSERT_FALSE(o.has_value()) << c.what;
        EXPECT_EQ(o.error().message(), c.message) << c.what;
        EXPECT_EQ(runner.calls().size(), c.calls) << c.what;
        for (const auto& call : runner.calls()) {
            EXPECT_NE(call.back(), "/dev/sdd") << c.what; // later disks untouched
        }
    }
}

TEST(WipeExecute, MissingProgramHasNoHint) {
    FakesOnPath fakes{"sgdisk"};
    auto o = vl::prepare::wipe_disks({"/dev/sdb"}, vl::process::system_runner(), free_host());
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(), "spawn wipefs: No such file or directory (os error 2)");
}

TEST(WipeExecute, DevicePathBytesReachTheProgramUnchanged) {
    FakesOnPath fakes{"sgdisk", "wipefs"};
    std::string dev = "/dev/sd\xff";
    {
        LogCapture log;
        vl::process::PlanRecorder plan{vl::process::system_runner()};
        ASSERT_TRUE(vl::prepare::wipe_disks({dev}, plan, free_host()).has_value());
        vl::cli::log_dry_run(vl::prepare::k_wipe_log_target, plan);
        EXPECT_EQ(log.lines[0], "[dry-run] sgdisk --zap-all /dev/sd\xef\xbf\xbd");
    }
    auto o = vl::prepare::wipe_disks({dev}, vl::process::system_runner(), free_host());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    o->dry_run = false; // as the command layer sets it
    EXPECT_EQ(fakes.bin.calls(), (std::vector<Argv>{{"sgdisk", "--zap-all", dev},
                                                    {"wipefs", "--all", "--force", dev}}));
    EXPECT_EQ(vl::prepare::render_text(*o), "wiped 1 disk(s)\n  /dev/sd\xef\xbf\xbd\n");
    auto json = vl::output::to_pretty_json(vl::prepare::to_json(*o));
    ASSERT_TRUE(json.has_value()); // the path as the text shows it
    EXPECT_EQ(*json,
              "{\n  \"wiped\": [\n    \"/dev/sd\xef\xbf\xbd\"\n  ],\n  \"dry_run\": false\n}");
}

// Every disk is checked before the first is touched: one in use, named twice
// or missing stops the wipe with nothing run, dry run or not.
TEST(WipeExecute, RefusedBeforeAnythingRuns) {
    struct Case {
        const char* note;
        Argv disks;
        std::string message;
    };
    const Case cases[] = {
        {"the last disk is mounted",
         {"/dev/sdb", "/dev/sdc"},
         "refusing to wipe /dev/sdc: /dev/sdc1 is mounted at /boot/efi"},
        {"a disk named twice",
         {"/dev/sdb", "sdb"},
         "disk /dev/sdb is named twice — name each disk once"},
        {"a missing disk", {"/dev/sdb", "/dev/sdz"}, "device not found: /dev/sdz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        DiskTree t;
        t.add_disk("sdb", 8, 16, 2);
        t.add_disk("sdc", 8, 32, 2);
        t.mount("sdc1", "/boot/efi");
        FakeRunner runner;
        auto o = vl::prepare::wipe_disks(c.disks, runner, t.probe());
        ASSERT_FALSE(o.has_value());
        EXPECT_EQ(o.error().message(), c.message);
        EXPECT_TRUE(runner.calls().empty());
        vl::process::PlanRecorder plan{vl::process::system_runner()};
        auto dry = vl::prepare::wipe_disks(c.disks, plan, t.probe());
        ASSERT_FALSE(dry.has_value());
        EXPECT_EQ(dry.error().message(), c.message);
        EXPECT_TRUE(plan.planned().empty());
    }
}

TEST(WipeExecute, BareNamesAreDeviceNodes) {
    FakeRunner runner;
    auto o = vl::prepare::wipe_disks({"sdb"}, runner, free_host());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(runner.calls(), (std::vector<Argv>{{"sgdisk", "--zap-all", "/dev/sdb"},
                                                 {"wipefs", "--all", "--force", "/dev/sdb"}}));
    EXPECT_EQ(o->wiped, (Argv{"/dev/sdb"}));
}

// A disk is checked again just before its programs run: one that came into
// use while an earlier disk was wiped stops the run there.
TEST(WipeExecute, EachDiskIsCheckedAgainBeforeItsPrograms) {
    DiskTree t;
    t.add_disk("sdb", 8, 16, 2);
    t.add_disk("sdc", 8, 32, 2);
    FakeRunner runner([&](const Argv& argv) -> vl::process::RunResult {
        if (argv.front() == "wipefs" && argv.back() == "/dev/sdb") {
            t.mount("sdc2", "/mnt"); // while the first disk is wiped
        }
        return ended(0);
    });
    auto o = vl::prepare::wipe_disks({"/dev/sdb", "/dev/sdc"}, runner, t.probe());
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(), "refusing to wipe /dev/sdc: /dev/sdc2 is mounted at /mnt");
    EXPECT_EQ(runner.calls(), (std::vector<Argv>{{"sgdisk", "--zap-all", "/dev/sdb"},
                                                 {"wipefs", "--all", "--force", "/dev/sdb"}}));
}

// A link names the disk it points to: the programs open that node (the one
// held), the outcome keeps the path as given.
TEST(WipeExecute, ALinkIsTheDiskItPointsTo) {
    DiskTree t;
    t.add_disk("sdb", 8, 16, 2);
    t.alias("/dev/disk/by-id/ata-WD123", "/dev/sdb");
    FakeRunner runner;
    auto o = vl::prepare::wipe_disks({"/dev/disk/by-id/ata-WD123"}, runner, t.probe());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(runner.calls(), (std::vector<Argv>{{"sgdisk", "--zap-all", "/dev/sdb"},
                                                 {"wipefs", "--all", "--force", "/dev/sdb"}}));
    EXPECT_EQ(o->wiped, (Argv{"/dev/disk/by-id/ata-WD123"}));
}

TEST(WipeOutcome, JsonAndText) {
    vl::prepare::WipeOutcome o{{"/dev/sdb", "/dev/sdc"}, true};
    EXPECT_EQ(vl::prepare::to_json(o).dump(),
              R"({"wiped":["/dev/sdb","/dev/sdc"],"dry_run":true})");
    EXPECT_EQ(vl::prepare::render_text(o),
              "wiped 2 disk(s)\n  /dev/sdb\n  /dev/sdc\n(dry-run; no commands executed)\n");
    o.dry_run = false;
    EXPECT_EQ(vl::prepare::render_text(o), "wiped 2 disk(s)\n  /dev/sdb\n  /dev/sdc\n");
}

} // namespace
