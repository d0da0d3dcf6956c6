// The wipe sequence per disk, its stop at the first failing program, and its
// own messages, run against recording fake programs with PATH holding only them.
#include <gtest/gtest.h>

#include "prepare/wipe.hpp"
#include "support/path_env.hpp"
#include "support/support.hpp"
#include "cli/dry_run.hpp"
#include "util/log.hpp"

using vl::test::FakeBin;
using vl::test::ScopedPathEnv;
using vl::test::TempDir;
using Argv = std::vector<std::string>;

namespace {

struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        vl::log::set_sink([this](vl::log::Level, std::string_view, std::string_view msg) {
            lines.emplace_back(msg);
        });
    }
    ~LogCapture() { vl::log::set_sink({}); }
};

TEST(WipeExecute, NoDisks) {
    vl::process::PlanRecorder plan;
    auto o = vl::prepare::wipe_disks({}, plan);
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(), "no disks to wipe");
}

TEST(WipeExecute, DryRunLogsAndRunsNothing) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    bin.add("sgdisk");
    bin.add("wipefs");
    ScopedPathEnv path(bin.path_only());
    LogCapture log;
    vl::process::PlanRecorder plan;
    auto o = vl::prepare::wipe_disks({"/dev/sdb", "/dev/nvme1n1"}, plan);
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_TRUE(bin.calls().empty());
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
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    bin.add("sgdisk");
    bin.add("wipefs");
    ScopedPathEnv path(bin.path_only());
    LogCapture log;
    auto o = vl::prepare::wipe_disks({"/dev/sdb", "/dev/sdc"}, vl::process::system_runner());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(bin.calls(), (std::vector<Argv>{{"sgdisk", "--zap-all", "/dev/sdb"},
                                              {"wipefs", "--all", "--force", "/dev/sdb"},
                                              {"sgdisk", "--zap-all", "/dev/sdc"},
                                              {"wipefs", "--all", "--force", "/dev/sdc"}}));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_FALSE(o->dry_run);
}

TEST(WipeExecute, FirstFailureStopsWithProgramNameAndStderr) {
    struct Case {
        std::string program, script, message;
        std::size_t calls;
    };
    const Case cases[] = {
        // sgdisk on the second disk: stdout is not part of the message
        {"sgdisk",
         "[ \"$2\" = /dev/sdc ] && { echo noise; printf '\\n  Problem opening /dev/sdc!  \\n' >&2; "
         "exit 4; }; exit 0",
         "sgdisk failed (exit 4): Problem opening /dev/sdc!", 3},
        // wipefs on the first disk
        {"wipefs", "echo 'wipefs: error: /dev/sdb: probing initialization failed' >&2; exit 1",
         "wipefs failed (exit 1): wipefs: error: /dev/sdb: probing initialization failed", 2},
        // a signal is exit -1
        {"wipefs", "kill -9 $$", "wipefs failed (exit -1): ", 2},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        FakeBin bin(tmp / "bin");
        bin.add("sgdisk");
        bin.add("wipefs");
        bin.add_script(c.program, c.script);
        ScopedPathEnv path(bin.path_only());
        auto o = vl::prepare::wipe_disks({"/dev/sdb", "/dev/sdc", "/dev/sdd"}, vl::process::system_runner());
        ASSERT_FALSE(o.has_value());
        EXPECT_EQ(o.error().message(), c.message);
        auto calls = bin.calls();
        EXPECT_EQ(calls.size(), c.calls) << c.message;
        for (const auto& call : calls) {
            EXPECT_NE(call.back(), "/dev/sdd"); // later disks untouched
        }
    }
}

TEST(WipeExecute, MissingProgramHasNoHint) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    bin.add("sgdisk");
    ScopedPathEnv path(bin.path_only());
    auto o = vl::prepare::wipe_disks({"/dev/sdb"}, vl::process::system_runner());
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message(), "spawn wipefs: No such file or directory (os error 2)");
}

TEST(WipeExecute, DevicePathBytesReachTheProgramUnchanged) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    bin.add("sgdisk");
    bin.add("wipefs");
    ScopedPathEnv path(bin.path_only());
    std::string dev = "/dev/sd\xff";
    {
        LogCapture log;
        vl::process::PlanRecorder plan;
        ASSERT_TRUE(vl::prepare::wipe_disks({dev}, plan).has_value());
        vl::cli::log_dry_run(vl::prepare::k_wipe_log_target, plan);
        EXPECT_EQ(log.lines[0], "[dry-run] sgdisk --zap-all /dev/sd\xef\xbf\xbd");
    }
    auto o = vl::prepare::wipe_disks({dev}, vl::process::system_runner());
    ASSERT_TRUE(o.has_value()) << o.error().message();
    EXPECT_EQ(bin.calls(), (std::vector<Argv>{{"sgdisk", "--zap-all", dev},
                                              {"wipefs", "--all", "--force", dev}}));
    EXPECT_EQ(vl::prepare::render_text(*o), "wiped 1 disk(s)\n  /dev/sd\xef\xbf\xbd\n");
    auto json = vl::output::to_pretty_json(vl::prepare::to_json(*o));
    ASSERT_TRUE(json.has_value()); // the path as the text shows it
    EXPECT_EQ(*json, "{\n  \"wiped\": [\n    \"/dev/sd\xef\xbf\xbd\"\n  ],\n  \"dry_run\": false\n}");
}

TEST(WipeOutcome, JsonAndText) {
    vl::prepare::WipeOutcome o{{"/dev/sdb", "/dev/sdc"}, true};
    EXPECT_EQ(vl::prepare::to_json(o).dump(), R"({"wiped":["/dev/sdb","/dev/sdc"],"dry_run":true})");
    EXPECT_EQ(vl::prepare::render_text(o),
              "wiped 2 disk(s)\n  /dev/sdb\n  /dev/sdc\n(dry-run; no commands executed)\n");
    o.dry_run = false;
    EXPECT_EQ(vl::prepare::render_text(o), "wiped 2 disk(s)\n  /dev/sdb\n  /dev/sdc\n");
}

} // namespace
