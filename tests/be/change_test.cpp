// clone, promote, boot-next and destroy over a fake zfs/zpool, mount and sync.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "be/change.hpp"
#include "support/fake_pool.hpp"
#include "support/log_capture.hpp"
#include "util/runner.hpp"
#include "util/text.hpp"

namespace be = vl::be;
using vl::test::FakeDataset;
using vl::test::FakePool;
using vl::test::LogCapture;
using vl::test::TempDir;
using Lines = std::vector<std::string>;

namespace {

be::Context fixed_context(const std::string& esp) {
    return be::Context{
        .clock =
            [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1796869805)); },
        .esp = esp,
        // Not there: the running environment comes from zfs's listing.
        .mountinfo = esp + ".mountinfo"};
}

class BeChange : public vl::test::FakePoolTest {
  protected:
    void SetUp() override {
        pool.set_pools({{"rpool", "rpool/ROOT/default"}});
        pool.set_datasets({
            {.name = "rpool", .mountpoint = "none"},
            {.name = "rpool/ROOT", .mountpoint = "none"},
            {.name = "rpool/ROOT/default", .mounted = "yes"},
            {.name = "rpool/ROOT/default/var", .mountpoint = "/var", .mounted = "yes"},
            {.name = "rpool/ROOT/default/var/log", .mountpoint = "/var/log", .mounted = "yes"},
            {.name = "rpool/ROOT/other"},
            {.name = "rpool/ROOT/next"},
        });
    }
    be::Context ctx = fixed_context((dir / "esp").string());
};

TEST_F(BeChange, CloneOntoItselfFailsBeforeAnyCommand) {
    expect_refused(
        [&](vl::process::Runner& r) { return be::clone("rpool/ROOT/a", "rpool/ROOT/a", r, ctx); },
        "src and dst must differ");
    EXPECT_TRUE(pool.calls().empty());
}

TEST_F(BeChange, CloneDryRunPlansThreeStepsAndRunsNothing) {
    LogCapture events;
    auto o = be::clone("rpool/ROOT/default", "rpool/ROOT/new", runner(true), ctx).value();
    EXPECT_EQ(o.snapshot, "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z");
    EXPECT_TRUE(o.dry_run);
    EXPECT_EQ(events.at(vl::log::Level::Info, be::k_log_target), Lines{});
    EXPECT_EQ(planned(),
              (Lines{"zfs snapshot -r rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z",
                     "recursive clone of the rpool/ROOT/default subtree -> rpool/ROOT/new "
                     "(canmount=noauto)",
                     "zfs set mountpoint=/ rpool/ROOT/new"}));
    EXPECT_TRUE(pool.calls().empty());
    EXPECT_EQ(be::render_text(o), "cloned rpool/ROOT/default -> rpool/ROOT/new via snapshot "
                                  "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z (dry-run)");
    EXPECT_EQ(
        be::to_json(o).dump(),
        R"({"src":"rpool/ROOT/default","dst":"rpool/ROOT/new","snapshot":"rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z","dry_run":true})");
}

TEST_F(BeChange, CloneCopiesEveryChildToTheSameRelativePlace) {
    LogCapture events;
    auto o = be::clone("rpool/ROOT/default", "rpool/ROOT/new", runner(false), ctx);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_FALSE(o->dry_run);
    EXPECT_EQ(events.at(vl::log::Level::Info, be::k_log_target), Lines{});
    const std::string snap = "@pre-clone-2026-12-10T02-30-05Z";
    EXPECT_EQ(
        pool.call_lines(),
        (Lines{
            "zfs snapshot -r rpool/ROOT/default" + snap,
            "zfs list -H -o name -r rpool/ROOT/default",
            "zfs clone -o canmount=noauto rpool/ROOT/default" + snap + " rpool/ROOT/new",
            "zfs clone -o canmount=noauto rpool/ROOT/default/var" + snap + " rpool/ROOT/new/var",
            "zfs clone -o canmount=noauto rpool/ROOT/default/var/log" + snap +
                " rpool/ROOT/new/var/log",
            "zfs set mountpoint=/ rpool/ROOT/new",
        }));
    // Each clone is one argument vector, not a joined line.
    EXPECT_EQ(pool.calls()[2], (Lines{"zfs", "clone", "-o", "canmount=noauto",
                                      "rpool/ROOT/default" + snap, "rpool/ROOT/new"}));
    EXPECT_EQ(be::render_text(*o), "cloned rpool/ROOT/default -> rpool/ROOT/new via snapshot "
                                   "rpool/ROOT/default" +
                                       snap);
}

TEST_F(BeChange, AFailingCommandEndsTheOperationWithItsLine) {
    const std::string snap = "@pre-clone-2026-12-10T02-30-05Z";
    // The error message of an operation, or "succeeded".
    auto error_of = [](const auto& r) {
        return r ? std::string("succeeded") : r.error().message();
    };
    struct Case {
        std::string what;
        std::string failing; // the command line that fails
        std::function<std::string()> act;
        std::size_t calls; // up to and with the failing one
    };
    const Case cases[] = {
        {"clone: the clone of a child",
         "zfs clone -o canmount=noauto rpool/ROOT/default/var" + snap + " rpool/ROOT/new/var",
         [&] {
             return error_of(be::clone("rpool/ROOT/default", "rpool/ROOT/new", runner(false), ctx));
         },
         4}, // snapshot, list, clone of the root, the failing clone
        {"promote: setting the bootfs", "zpool set bootfs=rpool/ROOT/next rpool",
         [&] { return error_of(be::promote("rpool", "rpool/ROOT/next", runner(false))); },
         2}, // the bootfs query, the failing set
        {"destroy", "zfs destroy -r rpool/ROOT/other",
         [&] { return error_of(be::destroy("rpool", "rpool/ROOT/other", runner(false), ctx)); },
         3}, // the bootfs and running queries, the failing destroy
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        vl::test::write_file(dir / "fake/state/fail", "");
        pool.fail_on(c.failing);
        const auto before = pool.calls().size();
        EXPECT_EQ(c.act(), c.failing + " failed: injected failure");
        EXPECT_EQ(pool.calls().size() - before, c.calls);
        EXPECT_EQ(pool.call_lines().back(), c.failing);
    }
}

TEST_F(BeChange, PromoteNamedEnvironment) {
    LogCapture events;
    auto dry = be::promote("rpool", "rpool/ROOT/next", runner(true)).value();
    EXPECT_EQ(events.at(vl::log::Level::Info, be::k_log_target), Lines{});
    EXPECT_EQ(planned(), Lines{"zpool set bootfs=rpool/ROOT/next rpool"});
    EXPECT_EQ(pool.call_lines(), Lines{"zpool get -H -o value bootfs rpool"});
    EXPECT_EQ(be::render_text(dry),
              "promoted rpool/ROOT/next as bootfs on rpool (was rpool/ROOT/default) (dry-run)");
    auto real = be::promote("rpool", "rpool/ROOT/next", runner(false)).value();
    EXPECT_EQ(pool.calls().back(), (Lines{"zpool", "set", "bootfs=rpool/ROOT/next", "rpool"}));
    EXPECT_EQ(
        be::to_json(real).dump(),
        R"({"pool":"rpool","be":"rpool/ROOT/next","previous_bootfs":"rpool/ROOT/default","dry_run":false})");
}

TEST_F(BeChange, PromoteWithoutNameTakesTheRunningEnvironment) {
    pool.set_pools({{"rpool", "-"}}); // bootfs unset
    auto o = be::promote("rpool", std::nullopt, runner(false), ctx).value();
    EXPECT_EQ(o.be, "rpool/ROOT/default");
    EXPECT_EQ(o.previous_bootfs, std::nullopt);
    EXPECT_EQ(be::render_text(o), "promoted rpool/ROOT/default as bootfs on rpool (was none)");
    EXPECT_EQ(be::to_json(o)["previous_bootfs"], nullptr);
    EXPECT_EQ(pool.call_lines(),
              (Lines{"zfs list -H -o name,mountpoint,mounted", "zpool get -H -o value bootfs rpool",
                     "zpool set bootfs=rpool/ROOT/default rpool"}));
}

TEST_F(BeChange, PromoteWithoutNameOffZfsFails) {
    pool.set_datasets({{.name = "rpool/ROOT/a"}}); // nothing mounted at /
    EXPECT_EQ(be::promote("rpool", std::nullopt, runner(true), ctx).error().message(),
              "could not detect running BE (pass <be> explicitly): no dataset has mountpoint=/");
    pool.fail_on("zfs list -H -o name,mountpoint,mounted");
    EXPECT_EQ(
        be::promote("rpool", std::nullopt, runner(true), ctx).error().message(),
        "could not detect running BE (pass <be> explicitly): could not enumerate zfs datasets");
}

TEST_F(BeChange, BootNextDryRunTouchesNothing) {
    LogCapture events;
    auto o = be::boot_next("rpool/ROOT/next", runner(true), ctx).value();
    std::string esp = (dir / "esp").string();
    EXPECT_EQ(o.marker_path, esp + "/vorlune/once.next");
    EXPECT_EQ(events.at(vl::log::Level::Info, be::k_log_target), Lines{});
    EXPECT_EQ(planned(), Lines{"mount -o remount,rw " + esp + "; write " + esp +
                               "/vorlune/once.next; sync; mount -o remount,ro " + esp});
    EXPECT_TRUE(pool.calls().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "esp"));
    EXPECT_EQ(be::render_text(o), "wrote boot-once marker at " + esp +
                                      "/vorlune/once.next -> rpool/ROOT/next (dry-run)");
}

TEST_F(BeChange, BootNextWritesTheMarkerBetweenRemounts) {
    std::filesystem::create_directories(dir / "esp");
    auto o = be::boot_next("rpool/ROOT/next", runner(false), ctx);
    ASSERT_TRUE(o) << o.error().message();
    std::string esp = (dir / "esp").string();
    EXPECT_EQ(
        vl::test::read_file(dir / "esp/vorlune/once.next"),
        "be=rpool/ROOT/next\nwritten_at=2026-12-10T02:30:05Z\nwritten_by=vorlune-install/0.0.1\n");
    EXPECT_EQ(pool.call_lines(),
              (Lines{"mount -o remount,rw " + esp, "sync", "mount -o remount,ro " + esp}));
    EXPECT_EQ(be::to_json(*o).dump(), R"({"be":"rpool/ROOT/next","marker_path":")" + esp +
                                          R"(/vorlune/once.next","dry_run":false})");
}

TEST_F(BeChange, BootNextWithAFailingWriteStillRemountsReadOnly) {
    // "vorlune" is a file, so the marker's directory cannot exist.
    vl::test::write_file(dir / "esp/vorlune", "");
    auto r = be::boot_next("rpool/ROOT/next", runner(false), ctx);
    std::string esp = (dir / "esp").string();
    EXPECT_EQ(r.error().message(),
              "write " + esp + "/vorlune/once.next: Not a directory (os error 20)");
    EXPECT_EQ(pool.call_lines(),
              (Lines{"mount -o remount,rw " + esp, "sync", "mount -o remount,ro " + esp}));
}

TEST_F(BeChange, BootNextNeverWritesThroughALink) {
    namespace fs = std::filesystem;
    const std::string esp = (dir / "esp").string();
    const std::string marker = esp + "/vorlune/once.next";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string message; // empty: written around the link
    };
    const Case cases[] = {
        {"at the marker", [&] { fs::create_symlink(dir / "victim", marker); }, ""},
        {"at its temporary",
         [&] { fs::create_symlink(dir / "victim", esp + "/vorlune/once.vltmp"); }, ""},
        {"at its directory",
         [&] {
             fs::remove_all(esp + "/vorlune");
             fs::create_directory_symlink(dir / "elsewhere", esp + "/vorlune");
         },
         "write " + marker + ": open " + esp +
             "/vorlune: is a symbolic link — refusing to follow it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir / "esp");
        fs::remove_all(dir / "elsewhere");
        fs::create_directories(esp + "/vorlune");
        fs::create_directories(dir / "elsewhere");
        vl::test::write_file(dir / "victim", "precious", 0600);
        c.plant();
        auto r = be::boot_next("rpool/ROOT/next", runner(false), ctx);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
            EXPECT_TRUE(vl::test::read_file(marker).starts_with("be=rpool/ROOT/next\n"));
            EXPECT_FALSE(fs::exists(fs::symlink_status(esp + "/vorlune/once.vltmp")));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
        }
        EXPECT_EQ(vl::test::read_file(dir / "victim"), "precious");
        EXPECT_EQ(fs::status(dir / "victim").permissions(), fs::perms(0600));
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        EXPECT_EQ(pool.call_lines().back(), "mount -o remount,ro " + esp);
    }
}

TEST_F(BeChange, BootNextRemountFailures) {
    std::string esp = (dir / "esp").string();
    // The read-only remount's error wins over a write error.
    vl::test::write_file(dir / "esp/vorlune", "");
    pool.bin().add("mount", "", 0, "",
                   "[ \"$2\" = remount,ro ] && { echo ' busy ' >&2; exit 32; }");
    EXPECT_EQ(be::boot_next("n", runner(false), ctx).error().message(),
              "mount -o remount,ro " + esp + " failed: busy");
    // A failing read-write remount stops before anything is written or synced.
    std::filesystem::remove(dir / "esp/vorlune");
    pool.bin().add("mount", "", 1, "read-only medium");
    auto calls_before = pool.calls().size();
    EXPECT_EQ(be::boot_next("n", runner(false), ctx).error().message(),
              "mount -o remount,rw " + esp + " failed: read-only medium");
    EXPECT_EQ(pool.calls().size(), calls_before + 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "esp/vorlune"));
}

TEST_F(BeChange, BootNextRefusesNamesThatAreNotDatasetNames) {
    std::filesystem::create_directories(dir / "esp/vorlune");
    vl::test::write_file(dir / "esp/vorlune/once.next", "be=rpool/ROOT/next\n");
    const std::string names[] = {
        "",                                  // empty
        "rpool/ROOT/alt\nbe=rpool/ROOT/old", // a line of its own
        "rpool/ROOT/a\r",                    // a carriage return
        "rpool/ROOT/\x1b[2J",                // an escape sequence
        "rpool/ROOT/a@s",                    // a snapshot
        " rpool/ROOT/a",                     // white space the marker's reader trims
        "rpool//a",                          // an empty component
    };
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        expect_refused([&](vl::process::Runner& r) { return be::boot_next(name, r, ctx); },
                       "refusing to write the boot-once marker — " + vl::text::quote(name) +
                           " is not a valid ZFS dataset name");
    }
    EXPECT_TRUE(pool.calls().empty());
    EXPECT_EQ(vl::test::read_file(dir / "esp/vorlune/once.next"), "be=rpool/ROOT/next\n");
}

TEST_F(BeChange, BootNextIgnoresAFailingSync) {
    std::filesystem::create_directories(dir / "esp");
    pool.bin().add("sync", "", 1, "no");
    EXPECT_TRUE(be::boot_next("n", runner(false), ctx));
}

TEST_F(BeChange, DestroyRefusalsComeInOrder) {
    std::string marker = (dir / "esp/vorlune/once.next").string();
    vl::test::write_file(marker, "be=rpool/ROOT/default\n");
    // rpool/ROOT/default is bootfs, running and the one-shot target at once.
    struct Case {
        std::string bootfs;
        std::string mounted; // of rpool/ROOT/default
        std::string expected;
    };
    const Case cases[] = {
        {"rpool/ROOT/default", "yes", "refusing to destroy bootfs (rpool/ROOT/default)"},
        {"-", "yes", "refusing to destroy running BE (rpool/ROOT/default)"},
        {"rpool/ROOT/other", "no",
         "refusing to destroy rpool/ROOT/default: it's the target of " + marker},
    };
    for (const auto& c : cases) {
        pool.set_pools({{"rpool", c.bootfs}});
        pool.set_datasets({{.name = "rpool/ROOT/default", .mounted = c.mounted}});
        expect_refused(
            [&](vl::process::Runner& r) {
                return be::destroy("rpool", "rpool/ROOT/default", r, ctx);
            },
            c.expected);
    }
    for (const auto& call : pool.calls()) {
        EXPECT_NE(call.at(1), "destroy");
    }
}

TEST_F(BeChange, DestroyRefusesWhenItCannotEstablishWhatItProtects) {
    const std::string bootfs_query = "zpool get -H -o value bootfs rpool";
    const std::string running_query = "zfs list -H -o name,mountpoint,mounted";
    struct Case {
        const char* what;
        Lines failing;
        std::string expected;
    };
    const Case cases[] = {
        {"bootfs",
         {bootfs_query},
         "refusing to destroy rpool/ROOT/default — could not read the bootfs of rpool: zpool get "
         "bootfs: injected failure"},
        {"running",
         {running_query},
         "refusing to destroy rpool/ROOT/default — could not establish the running BE: zfs list "
         "-H -o name,mountpoint,mounted failed: injected failure"},
        // the first query that fails is named
        {"both",
         {bootfs_query, running_query},
         "refusing to destroy rpool/ROOT/default — could not read the bootfs of rpool: zpool get "
         "bootfs: injected failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        vl::test::write_file(dir / "fake/state/fail", "");
        for (const auto& line : c.failing) {
            pool.fail_on(line);
        }
        expect_refused(
            [&](vl::process::Runner& r) {
                return be::destroy("rpool", "rpool/ROOT/default", r, ctx);
            },
            c.expected);
    }
    // A pool zpool does not know is no better.
    vl::test::write_file(dir / "fake/state/fail", "");
    pool.set_pools({});
    EXPECT_EQ(
        be::destroy("rpool", "rpool/ROOT/other", runner(false), ctx).error().message(),
        "refusing to destroy rpool/ROOT/other — could not read the bootfs of rpool: zpool get "
        "bootfs: cannot open 'rpool': no such pool");
    for (const auto& call : pool.calls()) {
        EXPECT_NE(call.at(1), "destroy");
    }
}

TEST_F(BeChange, DestroyWithoutAZfsRootDestroysAFreeEnvironment) {
    // Run from a live system: nothing is mounted at /, which is a fact, not a failure.
    pool.set_datasets({{.name = "rpool/ROOT/default"}, {.name = "rpool/ROOT/other"}});
    auto o = be::destroy("rpool", "rpool/ROOT/other", runner(false), ctx).value();
    EXPECT_EQ(pool.calls().back(), (Lines{"zfs", "destroy", "-r", "rpool/ROOT/other"}));
    EXPECT_EQ(be::render_text(o), "destroyed rpool/ROOT/other");
    EXPECT_EQ(pool.names(), Lines{"rpool/ROOT/default"});
}

TEST_F(BeChange, DestroyTakesOnlyABootEnvironmentOrASnapshotOfOne) {
    struct Case {
        std::string be;
        std::string pool_root; // in the message
    };
    const Case cases[] = {
        {"rpool", "rpool"},                  // the pool's root dataset
        {"rpool/ROOT", "rpool"},             // every environment at once
        {"rpool/ROOT/default/var", "rpool"}, // inside the running environment
        {"rpool/ROOT/other/var", "rpool"},   // inside an environment
        {"rpool/home", "rpool"},             // not below ROOT
        {"rpool/ROOT/", "rpool"},            // no name
        {"rpool/ROOT@s", "rpool"},           // a snapshot of ROOT takes every environment's
        {"rpool/ROOT/other@", "rpool"},      // an empty snapshot name
        {"rpool/ROOT/a\nb", "rpool"},        // a line feed
        {"", ""},                            // nothing at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.be);
        expect_refused([&](vl::process::Runner& r) { return be::destroy("rpool", c.be, r, ctx); },
                       "refusing to destroy " + vl::text::quote(c.be) +
                           " — only a boot environment (a direct child of " + c.pool_root +
                           "/ROOT) or a snapshot of one can be destroyed");
    }
    EXPECT_TRUE(pool.calls().empty());
    // A snapshot of an environment is an entry of the listing like the environment.
    pool.set_datasets({{.name = "rpool/ROOT/default", .mounted = "yes"},
                       {.name = "rpool/ROOT/default@s", .mountpoint = "-", .mounted = "-"}});
    EXPECT_TRUE(be::destroy("rpool", "rpool/ROOT/default@s", runner(false), ctx));
    EXPECT_EQ(pool.names(), Lines{"rpool/ROOT/default"});
}

TEST_F(BeChange, DestroyReadsTheBootfsOfThePoolTheEnvironmentLivesIn) {
    pool.set_pools({{"rpool", "rpool/ROOT/other"}, {"tank", "-"}});
    EXPECT_EQ(be::destroy("tank", "rpool/ROOT/other", runner(false), ctx).error().message(),
              "refusing to destroy bootfs (rpool/ROOT/other)");
    EXPECT_EQ(pool.call_lines(), (Lines{"zpool get -H -o value bootfs rpool",
                                        "zfs list -H -o name,mountpoint,mounted"}));
    // and a pool that does not exist is never asked
    EXPECT_EQ(be::destroy("nosuchpool", "rpool/ROOT/other", runner(true), ctx).error().message(),
              "refusing to destroy bootfs (rpool/ROOT/other)");
}

TEST_F(BeChange, DestroyRefusesAnEnvironmentHoldingTheRunningRoot) {
    // A legacy root: mounted by the initramfs, mountpoint=legacy, so zfs's
    // listing shows nothing at /; the mount table shows it.
    pool.set_pools({{"rpool", "-"}});
    pool.set_datasets({{.name = "rpool/ROOT/other", .mountpoint = "legacy", .mounted = "yes"},
                       {.name = "rpool/ROOT/other/sub", .mountpoint = "legacy", .mounted = "yes"}});
    vl::test::write_file(ctx.mountinfo,
                         "25 1 0:24 / / rw,relatime shared:1 - zfs rpool/ROOT/other rw\n");
    EXPECT_EQ(be::destroy("rpool", "rpool/ROOT/other", runner(false), ctx).error().message(),
              "refusing to destroy running BE (rpool/ROOT/other)");
    // The running root nested below the environment named.
    vl::test::write_file(ctx.mountinfo, "25 1 0:24 / / rw - zfs rpool/ROOT/other/sub rw\n");
    EXPECT_EQ(
        be::destroy("rpool", "rpool/ROOT/other", runner(true), ctx).error().message(),
        "refusing to destroy rpool/ROOT/other — it holds the running BE (rpool/ROOT/other/sub)");
    // The same for the bootfs and the one-shot target.
    std::filesystem::remove(ctx.mountinfo);
    pool.set_pools({{"rpool", "rpool/ROOT/other/sub"}});
    EXPECT_EQ(be::destroy("rpool", "rpool/ROOT/other", runner(true), ctx).error().message(),
              "refusing to destroy rpool/ROOT/other — it holds the bootfs (rpool/ROOT/other/sub)");
    pool.set_pools({{"rpool", "-"}});
    vl::test::write_file(ctx.marker_path(), "be=rpool/ROOT/other/sub\n");
    EXPECT_EQ(be::destroy("rpool", "rpool/ROOT/other", runner(true), ctx).error().message(),
              "refusing to destroy rpool/ROOT/other: it's the target of " + ctx.marker_path());
    for (const auto& call : pool.calls()) {
        EXPECT_NE(call.at(1), "destroy");
    }
}

TEST_F(BeChange, DestroyDryRunChecksThenPlans) {
    LogCapture events;
    auto o = be::destroy("rpool", "rpool/ROOT/other", runner(true), ctx).value();
    EXPECT_EQ(events.at(vl::log::Level::Info, be::k_log_target), Lines{});
    EXPECT_EQ(planned(), Lines{"zfs destroy -r rpool/ROOT/other"});
    EXPECT_EQ(pool.call_lines(), (Lines{"zpool get -H -o value bootfs rpool",
                                        "zfs list -H -o name,mountpoint,mounted"}));
    EXPECT_EQ(be::render_text(o), "destroyed rpool/ROOT/other (dry-run)");
    EXPECT_EQ(be::to_json(o).dump(), R"({"be":"rpool/ROOT/other","dry_run":true})");
}

} // namespace
