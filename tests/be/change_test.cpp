// clone, promote, boot-next and destroy over a fake zfs/zpool, mount and sync.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>

#include "be/change.hpp"
#include "be/gc.hpp"
#include "be/marker.hpp"
#include "support/fake_pool.hpp"
#include "support/forked.hpp"
#include "support/log_capture.hpp"
#include "util/dir.hpp"
#include "util/runner.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace be = vl::be;
using vl::test::FakeDataset;
using vl::test::FakePool;
using vl::test::LogCapture;
using vl::test::TempDir;
using Lines = std::vector<std::string>;

namespace {

// Builds the Context every test uses. The clock is fixed, so every name derived from the time is
// the same on each run: the snapshot suffix and the marker's written_at line. mountinfo and fstab
// name files beside the ESP directory that only some tests create, and the empty mount_unit_dirs
// leaves no other source of expected mounts.
be::Context fixed_context(const std::string& esp) {
    return be::Context{
        .clock =
            [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1796869805)); },
        .esp = esp,
        // Not there: the running environment comes from zfs's listing.
        .mountinfo = esp + ".mountinfo",
        // Not there: no ESP is expected at `esp`.
        .fstab = esp + ".fstab",
        // None: no mount unit expects it either.
        .mount_unit_dirs = {}};
}

// The query for the direct children of rpool/ROOT. Tests compare recorded calls against it, and
// one test makes it fail only after its first call, so this exact text must match the command the
// code under test issues.
const std::string k_children_of_root =
    "zfs list -H -o name,type -t filesystem,volume -d 1 rpool/ROOT";

// Each test starts from pool rpool, whose bootfs is rpool/ROOT/default. That environment is
// mounted along with its var and var/log children, and two free environments, other and next, sit
// beside it. Tests that need another layout replace the datasets or pools before acting.
class BeChange : public vl::test::FakePoolTest {
  protected:
    // Loops call SetUp again to restore this state between cases; set_pools and set_datasets
    // replace the pool's whole state rather than adding to it.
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
    // The ESP path lies under the test directory but is not created here; tests that need the
    // directory to exist create it themselves.
    be::Context ctx = fixed_context((dir / "esp").string());
};

// Equal source and destination are refused before any zfs query, so the recorded call list stays
// empty.
TEST_F(BeChange, CloneOntoItselfFailsBeforeAnyCommand) {
    expect_refused(
        [&](vl::process::Runner& r) { return be::clone("rpool/ROOT/a", "rpool/ROOT/a", r, ctx); },
        "src and dst must differ");
    EXPECT_TRUE(pool.calls().empty());
}

// A dry run still performs the read-only checks, but the snapshot, the clones and the final
// mountpoint set only reach planned(). The clones come parent first, each child at the same
// relative path below the destination.
TEST_F(BeChange, CloneDryRunChecksThenPlansEveryStep) {
    LogCapture events;
    auto o = be::clone("rpool/ROOT/default", "rpool/ROOT/new", runner(true), ctx).value();
    EXPECT_EQ(o.snapshot, "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z");
    EXPECT_FALSE(o.dry_run) << "the command layer, which chose the runner, says so";
    // Setting the flag here lets the test check the "(dry-run)" suffix of the text and the true
    // value in the JSON.
    o.dry_run = true;
    // clone logs nothing at Info level under its own target in either mode; the same check recurs
    // in the other dry-run tests.
    EXPECT_EQ(events.at(vl::log::Level::Info, be::k_log_target), Lines{});
    const std::string snap = "@pre-clone-2026-12-10T02-30-05Z";
    EXPECT_EQ(
        planned(),
        (Lines{"zfs snapshot -r rpool/ROOT/default" + snap,
               "zfs clone -o canmount=noauto rpool/ROOT/default" + snap + " rpool/ROOT/new",
               "zfs clone -o canmount=noauto rpool/ROOT/default/var" + snap + " rpool/ROOT/new/var",
               "zfs clone -o canmount=noauto rpool/ROOT/default/var/log" + snap +
                   " rpool/ROOT/new/var/log",
               "zfs set mountpoint=/ rpool/ROOT/new"}));
    // Only the read-only checks ran.
    EXPECT_EQ(pool.call_lines(),
              (Lines{"zfs list -H -o name,type -t filesystem,volume -d 1 rpool/ROOT",
                     "zfs list -H -o name,canmount -t filesystem -r rpool/ROOT/default"}));
    // The text form joins source, destination and snapshot, with the dry-run note only when the
    // flag is set.
    EXPECT_EQ(be::render_text(o), "cloned rpool/ROOT/default -> rpool/ROOT/new via snapshot "
                                  "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z (dry-run)");
    // The JSON keys come in this order (src, dst, snapshot, dry_run), and the comparison depends
    // on that order.
    EXPECT_EQ(
        be::to_json(o).dump(),
        R"({"src":"rpool/ROOT/default","dst":"rpool/ROOT/new","snapshot":"rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z","dry_run":true})");
}

// The real run issues the same two queries, then the same mutating commands in the same order as
// the dry run's plan.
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
            "zfs list -H -o name,type -t filesystem,volume -d 1 rpool/ROOT",
            "zfs list -H -o name,canmount -t filesystem -r rpool/ROOT/default",
            "zfs snapshot -r rpool/ROOT/default" + snap,
            "zfs clone -o canmount=noauto rpool/ROOT/default" + snap + " rpool/ROOT/new",
            "zfs clone -o canmount=noauto rpool/ROOT/default/var" + snap + " rpool/ROOT/new/var",
            "zfs clone -o canmount=noauto rpool/ROOT/default/var/log" + snap +
                " rpool/ROOT/new/var/log",
            "zfs set mountpoint=/ rpool/ROOT/new",
        }));
    // Each clone is one argument vector, not a joined line.
    EXPECT_EQ(pool.calls()[3], (Lines{"zfs", "clone", "-o", "canmount=noauto",
                                      "rpool/ROOT/default" + snap, "rpool/ROOT/new"}));
    // Without the dry-run flag the text ends at the snapshot name.
    EXPECT_EQ(be::render_text(*o), "cloned rpool/ROOT/default -> rpool/ROOT/new via snapshot "
                                   "rpool/ROOT/default" +
                                       snap);
}

TEST_F(BeChange, CloneKeepsCanmountOffAndMakesTheRestNoauto) {
    // A container that holds no files of its own (canmount=off) must not
    // become mountable in the clone; one that mounts itself must not mount
    // the clone over the running system.
    pool.set_datasets({
        {.name = "rpool/ROOT", .mountpoint = "none", .canmount = "off"},
        {.name = "rpool/ROOT/default", .mounted = "yes", .canmount = "noauto"},
        {.name = "rpool/ROOT/default/usr", .mountpoint = "/usr", .canmount = "off"},
        {.name = "rpool/ROOT/default/usr/local", .mountpoint = "/usr/local", .canmount = "on"},
        {.name = "rpool/ROOT/default/var", .mountpoint = "/var", .canmount = "on"},
    });
    // The dry run changes nothing, so the real run that follows still finds rpool/ROOT/new absent.
    // Both runs are checked: the dry run through planned() and the real run through the recorded
    // calls.
    for (bool dry_run : {true, false}) {
        SCOPED_TRACE(dry_run ? "dry run" : "real run");
        ASSERT_TRUE(be::clone("rpool/ROOT/default", "rpool/ROOT/new", runner(dry_run), ctx));
    }
    Lines clones;
    // Only the real run issues clone commands, so these lines come from it alone. Each is cut at
    // the source name, leaving the option prefix: "zfs clone -o canmount=off
    // rpool/ROOT/default/usr@..." becomes "zfs clone -o canmount=off".
    for (const auto& line : pool.call_lines()) {
        if (line.starts_with("zfs clone ")) {
            clones.push_back(line.substr(0, line.find(" rpool/ROOT/default")));
        }
    }
    // The clones follow dataset order. default (noauto) stays noauto, usr (off) keeps off, and
    // usr/local and var (both on) become noauto.
    const Lines expected = {"zfs clone -o canmount=noauto", "zfs clone -o canmount=off",
                            "zfs clone -o canmount=noauto", "zfs clone -o canmount=noauto"};
    EXPECT_EQ(clones, expected);
    Lines plan;
    for (const auto& line : planned()) {
        if (line.starts_with("zfs clone ")) {
            plan.push_back(line.substr(0, line.find(" rpool/ROOT/default")));
        }
    }
    // The plan must carry the same canmount options as the real run.
    EXPECT_EQ(plan, expected);
}

// Every case must be refused before a snapshot is taken; the loop that follows checks that no "zfs
// snapshot" call appears.
TEST_F(BeChange, CloneRefusesBeforeTheSnapshotWhatCannotWork) {
    const std::string snapshot_taken = "zfs snapshot";
    // "rpool/ROOT/" is 11 bytes, so the name is 248 bytes, within the limit. Appending the child
    // path "/var/log" (8 bytes) gives 256, one over 255.
    const std::string long_dst = "rpool/ROOT/" + std::string(248 - 11, 'n'); // 248 in all
    // The snapshot suffix "@pre-clone-" plus the fixed timestamp is 31 bytes, so 230 + 31 gives
    // the 261 in the expected message.
    const std::string long_src = "rpool/ROOT/" + std::string(230 - 11, 'l'); // 230 in all
    // long_src is listed so the source exists and the refusal comes from the snapshot's length,
    // not from a missing dataset.
    pool.set_datasets({
        {.name = "rpool", .mountpoint = "none"},
        {.name = "rpool/ROOT", .mountpoint = "none"},
        {.name = "rpool/ROOT/default", .mounted = "yes"},
        {.name = "rpool/ROOT/default/var", .mountpoint = "/var", .mounted = "yes"},
        {.name = "rpool/ROOT/default/var/log", .mountpoint = "/var/log", .mounted = "yes"},
        {.name = "rpool/ROOT/other"},
        {.name = long_src},
    });
    struct Case {
        std::string src, dst, message;
    };
    // The cases cover a destination that exists, one that is a child of the source, a missing
    // parent, a missing source, and a bare name (which gets a hint to name it in full). They also
    // cover a name with a line feed, quoted in the message, and the two length limits.
    const Case cases[] = {
        {"rpool/ROOT/default", "rpool/ROOT/other",
         "refusing to clone into rpool/ROOT/other — it exists already"},
        {"rpool/ROOT/default", "rpool/ROOT/default/var",
         "refusing to clone into rpool/ROOT/default/var — it exists already"},
        {"rpool/ROOT/default", "rpool/NOPE/new",
         "zfs list -H -o name,type -t filesystem,volume -d 1 rpool/NOPE failed: cannot open "
         "'rpool/NOPE': dataset does not exist"},
        {"rpool/ROOT/nosuch", "rpool/ROOT/new",
         "zfs list -H -o name,canmount -t filesystem -r rpool/ROOT/nosuch failed: cannot open "
         "'rpool/ROOT/nosuch': dataset does not exist"},
        {"rpool/ROOT/default", "new",
         "refusing to clone into \"new\" — not a valid name for a new "
         "ZFS file system; name it in full, as rpool/ROOT/new"},
        {"rpool/ROOT/default", "rpool/ROOT/new\nx",
         "refusing to clone into \"rpool/ROOT/new\\nx\" — not a valid name for a new ZFS file "
         "system"},
        // zfs takes 255 bytes: the name is short enough, the clone of a child is not
        {"rpool/ROOT/default", long_dst,
         "refusing to clone into " + long_dst + " — its dataset " + long_dst +
             "/var/log would be 256 characters long, over ZFS's limit of 255"},
        // nor the snapshot of a long source
        {long_src, "rpool/ROOT/new",
         "refusing to clone " + long_src + " — the snapshot " + long_src +
             "@pre-clone-2026-12-10T02-30-05Z would be 261 characters long, over ZFS's limit of "
             "255"},
    };
    // Besides taking no snapshot, the refused clones must leave the set of dataset names exactly
    // as it was.
    const Lines before = pool.names();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dst);
        expect_refused([&](vl::process::Runner& r) { return be::clone(c.src, c.dst, r, ctx); },
                       c.message);
    }
    for (const auto& line : pool.call_lines()) {
        EXPECT_FALSE(line.starts_with(snapshot_taken)) << line;
    }
    EXPECT_EQ(pool.names(), before);
}

// When a step of a real clone fails, what it made is destroyed newest first: the destination tree
// if any clone exists, then the recursive snapshot. The error message reports the undo.
TEST_F(BeChange, AFailedCloneRemovesWhatItMade) {
    const std::string snap = "@pre-clone-2026-12-10T02-30-05Z";
    struct Case {
        std::string failing;
        // Only mutating calls count here; the loop below drops the "zfs list" queries the clean-up
        // also makes.
        Lines undo; // the clean-up calls after the failing one
    };
    // Failing at the first clone leaves only the snapshot to remove. A failing child clone or a
    // failing mountpoint set leaves rpool/ROOT/new as well, which one recursive destroy takes
    // before the snapshot.
    const Case cases[] = {
        // the first clone: only the snapshot to remove
        {"zfs clone -o canmount=noauto rpool/ROOT/default" + snap + " rpool/ROOT/new",
         {"zfs destroy -r rpool/ROOT/default" + snap}},
        // a child's clone: the clones made, then the snapshot
        {"zfs clone -o canmount=noauto rpool/ROOT/default/var/log" + snap +
             " rpool/ROOT/new/var/log",
         {"zfs destroy -r rpool/ROOT/new", "zfs destroy -r rpool/ROOT/default" + snap}},
        {"zfs set mountpoint=/ rpool/ROOT/new",
         {"zfs destroy -r rpool/ROOT/new", "zfs destroy -r rpool/ROOT/default" + snap}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Resetting the pool per case keeps one case's leftovers from changing the next case's
        // listing.
        SetUp();
        // Every test that injects failures writes this state file before calling fail_on.
        vl::test::write_file(dir / "fake/state/fail", "");
        const Lines before = pool.names();
        pool.fail_on(c.failing);
        auto r = be::clone("rpool/ROOT/default", "rpool/ROOT/new", runner(false), ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.failing +
                                           " failed: injected failure — undone: nothing of "
                                           "rpool/ROOT/new is left, and the snapshot "
                                           "rpool/ROOT/default" +
                                           snap + " is removed");
        // After the undo, the dataset names match those before the clone: nothing of the attempt
        // remains.
        EXPECT_EQ(pool.names(), before);
        Lines calls = pool.call_lines();
        // The failing line appears exactly once in a case's calls, so everything recorded after it
        // is clean-up.
        auto failed = std::find(calls.begin(), calls.end(), c.failing);
        ASSERT_NE(failed, calls.end());
        Lines changes;
        for (auto it = failed + 1; it != calls.end(); ++it) {
            if (!it->starts_with("zfs list ")) {
                changes.push_back(*it);
            }
        }
        EXPECT_EQ(changes, c.undo);
        // Emptying the call log lets the next case's search and its collected changes see only
        // that case's calls.
        vl::test::write_file(pool.bin().dir() / "calls.log", "");
    }
    // When the undoing fails too, the error says what is left and how to remove it.
    SetUp();
    // If the undo's own destroy fails too, the message names both failures and gives the shell
    // commands still needed, joined with &&.
    vl::test::write_file(dir / "fake/state/fail", "");
    pool.fail_on("zfs set mountpoint=/ rpool/ROOT/new");
    pool.fail_on("zfs destroy -r rpool/ROOT/new");
    EXPECT_EQ(
        be::clone("rpool/ROOT/default", "rpool/ROOT/new", runner(false), ctx).error().message(),
        "zfs set mountpoint=/ rpool/ROOT/new failed: injected failure — removing what was "
        "made failed too (zfs destroy -r rpool/ROOT/new failed: injected failure); remove "
        "it with: zfs destroy -r rpool/ROOT/new && zfs destroy -r rpool/ROOT/default" +
            snap);
}

// The command to remove what is left names only what is there: a clone
// that never came to be is not in it, so the command does not stop at it.
TEST_F(BeChange, AFailedUndoNamesOnlyWhatIsLeft) {
    // The full snapshot name appears both in the failing commands and in the remove-it commands of
    // the expected messages.
    const std::string snap = "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z";
    struct Case {
        Lines failing;
        std::string error;
    };
    // If the first clone fails, only the snapshot exists, so the suggested command names only the
    // snapshot, whether the snapshot's destroy fails or the children listing does. If the
    // mountpoint set fails after the clones, the command names rpool/ROOT/new first, then the
    // snapshot.
    const Case cases[] = {
        {{"zfs clone -o canmount=noauto " + snap + " rpool/ROOT/new", "zfs destroy -r " + snap},
         "zfs clone -o canmount=noauto " + snap +
             " rpool/ROOT/new failed: injected failure — removing what was made failed too (zfs "
             "destroy -r " +
             snap + " failed: injected failure); remove it with: zfs destroy -r " + snap},
        {{"zfs clone -o canmount=noauto " + snap + " rpool/ROOT/new", k_children_of_root},
         "zfs clone -o canmount=noauto " + snap +
             " rpool/ROOT/new failed: injected failure — removing what was made failed too (" +
             k_children_of_root + " failed: injected failure); remove it with: zfs destroy -r " +
             snap},
        {{"zfs set mountpoint=/ rpool/ROOT/new", k_children_of_root},
         "zfs set mountpoint=/ rpool/ROOT/new failed: injected failure — removing what was made "
         "failed too (" +
             k_children_of_root +
             " failed: injected failure); remove it with: zfs destroy -r rpool/ROOT/new && zfs "
             "destroy -r " +
             snap},
    };
    // Each case rebuilds the pool and may replace the zfs program, so the loop restores both at
    // its end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        SetUp();
        vl::test::write_file(dir / "fake/state/fail", "");
        // The scripted zfs treats this file as "the listing has run once"; removing it restarts
        // that count for the case.
        std::filesystem::remove(dir / "fake/state/listed");
        // The refusal checks before the snapshot ask the same listing.
        const bool lists_children =
            std::ranges::find(c.failing, k_children_of_root) != c.failing.end();
        // Lines other than the children listing fail every time through fail_on; the listing needs
        // the script below, because its first call must succeed.
        for (const auto& line : c.failing) {
            if (line != k_children_of_root) {
                pool.fail_on(line);
            }
        }
        // The wrapper compares its arguments with the listing without the leading "zfs "
        // (substr(4)). Once the state file exists it fails with "injected failure"; otherwise it
        // creates the file on a matching call and hands every call to the shared fake pool script.
        if (lists_children) {
            // Fails from the second time on: the first is the check before the snapshot.
            pool.bin().add_script(
                "zfs", "FAKE_POOL_STATE='" + (dir / "fake/state").string() +
                           "'\n"
                           "if [ \"$*\" = '" +
                           k_children_of_root.substr(4) +
                           "' ] && [ -e \"$FAKE_POOL_STATE/listed\" ]; then echo 'injected "
                           "failure' >&2; exit 1; fi\n"
                           "[ \"$*\" = '" +
                           k_children_of_root.substr(4) +
                           "' ] && : > \"$FAKE_POOL_STATE/listed\"\n"
                           "export FAKE_POOL_STATE\n"
                           "exec /bin/sh '" +
                           std::string(VORLUNE_TEST_DIR) + "/cli/fakes/fakepool.sh' zfs \"$@\"");
        }
        // Clone must fail with exactly the expected message, naming the clean-up failure and only
        // what remains.
        auto r = be::clone("rpool/ROOT/default", "rpool/ROOT/new", runner(false), ctx);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        pool = FakePool(dir / "fake"); // the plain fakes again
    }
}

// A SIGTERM, SIGINT or SIGHUP while zfs snapshots or clones: the step runs
// to its end, then what was made is removed (the clean-up's queries run
// although the signal is pending) and the process ends by the signal.
TEST_F(BeChange, ASignalWhileCloningRemovesWhatWasMade) {
    namespace fs = std::filesystem;
    // The recursive snapshot that a clone from rpool/ROOT/default takes; the expected result
    // message names it as removed.
    const std::string snap = "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z";
    // The signal is raised while the snapshot, the first clone, or a child's clone runs, so every
    // stage where something already exists is covered.
    const Lines points = {
        "zfs snapshot -r " + snap,
        "zfs clone -o canmount=noauto " + snap + " rpool/ROOT/new",
        "zfs clone -o canmount=noauto rpool/ROOT/default/var/log@pre-clone-2026-12-10T02-30-05Z "
        "rpool/ROOT/new/var/log",
    };
    // Each signal's number is checked against how the child ended, and its name goes to signal_on
    // and into the expected "interrupted by SIG..." text.
    const std::pair<int, std::string> signals[] = {
        {SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
    for (const auto& point : points) {
        for (const auto& [sig, sig_name] : signals) {
            SCOPED_TRACE(point + " / " + sig_name);
            SetUp();
            // State from the previous iteration must go: the signal marker the fake uses and the
            // result file the parent reads.
            fs::remove(dir / "fake/state/signal");
            fs::remove(dir / "result");
            const Lines before = pool.names();
            pool.signal_on(point, sig_name);
            // The clone runs in a forked child with the system runner and a DeferTermination
            // scope, as the command does. It writes its result to a file because it ends by the
            // signal and cannot return it.
            vl::test::Forked child([&] {
                vl::signals::DeferTermination as_the_command_does;
                auto r = be::clone("rpool/ROOT/default", "rpool/ROOT/new",
                                   vl::process::system_runner(), ctx);
                vl::test::write_file(dir / "result", r ? be::render_text(*r) : r.error().message());
            });
            const int status = child.wait();
            // The child must die by the signal itself, after reporting, rather than exit with a
            // status.
            ASSERT_TRUE(WIFSIGNALED(status)) << "exited " << WEXITSTATUS(status);
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_EQ(vl::test::read_file(dir / "result"),
                      "interrupted by SIG" + sig_name +
                          " — undone: nothing of rpool/ROOT/new is left, and the snapshot " + snap +
                          " is removed");
            // Even when interrupted, the undo leaves the pool's names as they were.
            EXPECT_EQ(pool.names(), before);
        }
    }
}

// For each operation, the first failing mutation ends it: the error is the command line plus its
// stderr, and no command follows it.
TEST_F(BeChange, AFailingCommandEndsTheOperationWithItsLine) {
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
    // The counts record how many calls each path makes up to and including the failure. Promote
    // makes three queries before zpool set, or before zfs promote when there is a clone to
    // promote; destroy makes four queries before its destroy.
    const Case cases[] = {
        {"promote: setting the bootfs", "zpool set bootfs=rpool/ROOT/next rpool",
         [&] { return error_of(be::promote("rpool", "rpool/ROOT/next", runner(false))); },
         4}, // the environment, the bootfs query, the clones, the failing set
        {"promote: promoting a clone", "zfs promote rpool/ROOT/next",
         [&] {
             // Making next a clone of default@s forces zfs promote before the bootfs set; with
             // that failing, four calls mean the bootfs set never ran.
             pool.set_datasets({{.name = "rpool/ROOT", .mountpoint = "none"},
                                {.name = "rpool/ROOT/default", .mounted = "yes"},
                                {.name = "rpool/ROOT/default@s", .mountpoint = "-"},
                                {.name = "rpool/ROOT/next", .origin = "rpool/ROOT/default@s"}});
             return error_of(be::promote("rpool", "rpool/ROOT/next", runner(false)));
         },
         4}, // the environment, the bootfs query, the clones, the failing promote: bootfs stays
        {"destroy", "zfs destroy -r rpool/ROOT/other",
         [&] { return error_of(be::destroy("rpool", "rpool/ROOT/other", runner(false), ctx)); },
         5}, // the bootfs, running, listing and clones queries, the failing destroy
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        vl::test::write_file(dir / "fake/state/fail", "");
        pool.fail_on(c.failing);
        // Calls already recorded are subtracted, so only this case's calls are counted.
        const auto before = pool.calls().size();
        EXPECT_EQ(c.act(), c.failing + " failed: injected failure");
        EXPECT_EQ(pool.calls().size() - before, c.calls);
        // The failing command is also the last recorded call, so nothing ran after it.
        EXPECT_EQ(pool.call_lines().back(), c.failing);
    }
}

TEST_F(BeChange, PromoteNamedEnvironment) {
    LogCapture events;
    // Promote of a named environment checks it among rpool/ROOT's children, reads the current
    // bootfs, and lists origins; next has no origin, so setting the bootfs is the whole plan.
    auto dry = be::promote("rpool", "rpool/ROOT/next", runner(true)).value();
    dry.dry_run = true; // as the command layer sets it
    EXPECT_EQ(events.at(vl::log::Level::Info, be::k_log_target), Lines{});
    EXPECT_EQ(planned(), Lines{"zpool set bootfs=rpool/ROOT/next rpool"});
    EXPECT_EQ(pool.call_lines(),
              (Lines{"zfs list -H -o name,type -t filesystem,volume -d 1 rpool/ROOT",
                     "zpool get -H -o value bootfs rpool",
                     "zfs list -H -t filesystem,volume -o name,origin -r rpool"}));
    // The text names the previous bootfs read from zpool get.
    EXPECT_EQ(be::render_text(dry),
              "promoted rpool/ROOT/next as bootfs on rpool (was rpool/ROOT/default) (dry-run)");
    auto real = be::promote("rpool", "rpool/ROOT/next", runner(false)).value();
    // The bootfs is set by one argument vector, with the assignment as a single argument.
    EXPECT_EQ(pool.calls().back(), (Lines{"zpool", "set", "bootfs=rpool/ROOT/next", "rpool"}));
    // previous_bootfs is the value read before the change; dry_run is false because the command
    // layer did not set it.
    EXPECT_EQ(
        be::to_json(real).dump(),
        R"({"pool":"rpool","be":"rpool/ROOT/next","previous_bootfs":"rpool/ROOT/default","dry_run":false})");
}

TEST_F(BeChange, PromoteWithoutNameTakesTheRunningEnvironment) {
    pool.set_pools({{"rpool", "-"}}); // bootfs unset
    // Without a name, the running environment is looked up from zfs's mountpoint listing instead
    // of checking a name under rpool/ROOT. A bootfs of "-" becomes no previous bootfs, shown as
    // "none" and as JSON null.
    auto o = be::promote("rpool", std::nullopt, runner(false), ctx).value();
    EXPECT_EQ(o.be, "rpool/ROOT/default");
    EXPECT_EQ(o.previous_bootfs, std::nullopt);
    EXPECT_EQ(be::render_text(o), "promoted rpool/ROOT/default as bootfs on rpool (was none)");
    EXPECT_EQ(be::to_json(o)["previous_bootfs"], nullptr);
    EXPECT_EQ(pool.call_lines(),
              (Lines{"zfs list -H -o name,mountpoint,mounted", "zpool get -H -o value bootfs rpool",
                     "zfs list -H -t filesystem,volume -o name,origin -r rpool",
                     "zpool set bootfs=rpool/ROOT/default rpool"}));
}

TEST_F(BeChange, PromoteLetsTheEnvironmentsItCameFromBeDestroyed) {
    // old -> up1 -> up2, as two upgrades leave them (each with a /var), and
    // alt cloned from a later snapshot of old. Run from a live system:
    // nothing is mounted at /.
    pool.set_pools({{"rpool", "rpool/ROOT/old"}});
    // up1 and up2 are each cloned from the snapshot before them, with their var children; alt
    // comes from old@x. Nothing is mounted, so no environment counts as running.
    pool.set_datasets({
        {.name = "rpool/ROOT", .mountpoint = "none"},
        {.name = "rpool/ROOT/old"},
        {.name = "rpool/ROOT/old/var", .mountpoint = "/var"},
        {.name = "rpool/ROOT/old@a", .mountpoint = "-"},
        {.name = "rpool/ROOT/old/var@a", .mountpoint = "-"},
        {.name = "rpool/ROOT/old@x", .mountpoint = "-"},
        {.name = "rpool/ROOT/up1", .origin = "rpool/ROOT/old@a"},
        {.name = "rpool/ROOT/up1/var", .mountpoint = "/var", .origin = "rpool/ROOT/old/var@a"},
        {.name = "rpool/ROOT/up1@b", .mountpoint = "-"},
        {.name = "rpool/ROOT/up1/var@b", .mountpoint = "-"},
        {.name = "rpool/ROOT/up2", .origin = "rpool/ROOT/up1@b"},
        {.name = "rpool/ROOT/up2/var", .mountpoint = "/var", .origin = "rpool/ROOT/up1/var@b"},
        {.name = "rpool/ROOT/alt", .origin = "rpool/ROOT/old@x"},
    });
    // Before: up1 holds the origin of up2, and the dry run says so as zfs would.
    const std::string up1_held =
        "refusing to destroy rpool/ROOT/up1 — rpool/ROOT/up2 was cloned from rpool/ROOT/up1@b; "
        "destroy rpool/ROOT/up2 first, or make it the owner of that snapshot with: "
        "vorlune-install be promote rpool/ROOT/up2 --confirm (which also makes it the bootfs)";
    // Before the promote, destroying up1 is refused, and the message names the clone that holds
    // its snapshot and the promote command that would free it.
    expect_refused(
        [&](vl::process::Runner& r) { return be::destroy("rpool", "rpool/ROOT/up1", r, ctx); },
        up1_held);

    // up2's origin chain is up1@b, then old@a, so each of up2 and up2/var needs two promotes; the
    // bootfs set comes last.
    auto dry = be::promote("rpool", "rpool/ROOT/up2", runner(true), ctx);
    ASSERT_TRUE(dry) << dry.error().message();
    // Each clone once for every step up its chain: from up1, then from old.
    const Lines promotes = {"zfs promote rpool/ROOT/up2", "zfs promote rpool/ROOT/up2",
                            "zfs promote rpool/ROOT/up2/var", "zfs promote rpool/ROOT/up2/var",
                            "zpool set bootfs=rpool/ROOT/up2 rpool"};
    EXPECT_EQ(planned(), promotes);
    auto real = be::promote("rpool", "rpool/ROOT/up2", runner(false), ctx);
    ASSERT_TRUE(real) << real.error().message();
    Lines changes;
    // Dropping queries leaves the mutating commands of the real run, which must equal the dry
    // run's plan.
    for (const auto& line : pool.call_lines()) {
        if (!line.starts_with("zfs list ") && !line.starts_with("zpool get ")) {
            changes.push_back(line);
        }
    }
    EXPECT_EQ(changes, promotes);
    EXPECT_EQ(be::render_text(*real),
              "promoted rpool/ROOT/up2 as bootfs on rpool (was rpool/ROOT/old)");

    // Now up1 and old depend on up2, not the other way round: each goes with
    // the tool, old once alt (cloned from a snapshot of old that stayed
    // with it) is gone.
    pool.set_pools({{"rpool", "rpool/ROOT/up2"}});
    // After the promote, up1 no longer holds an origin of anything, so it can be destroyed.
    auto up1 = be::destroy("rpool", "rpool/ROOT/up1", runner(false), ctx);
    ASSERT_TRUE(up1) << up1.error().message();
    // old@x was not on up2's origin chain, so it stays with old; alt's origin still pins old until
    // alt is gone.
    EXPECT_EQ(be::destroy("rpool", "rpool/ROOT/old", runner(true), ctx).error().message(),
              "refusing to destroy rpool/ROOT/old — rpool/ROOT/alt was cloned from "
              "rpool/ROOT/old@x; destroy rpool/ROOT/alt first, or make it the owner of that "
              "snapshot with: vorlune-install be promote rpool/ROOT/alt --confirm (which also "
              "makes it the bootfs)");
    ASSERT_TRUE(be::destroy("rpool", "rpool/ROOT/alt", runner(false), ctx));
    auto old = be::destroy("rpool", "rpool/ROOT/old", runner(false), ctx);
    ASSERT_TRUE(old) << old.error().message();
    // up2 owns the snapshots its data came from.
    EXPECT_EQ(pool.names(),
              (Lines{"rpool/ROOT", "rpool/ROOT/up2@a", "rpool/ROOT/up2/var@a", "rpool/ROOT/up2@b",
                     "rpool/ROOT/up2/var@b", "rpool/ROOT/up2", "rpool/ROOT/up2/var"}));
}

TEST_F(BeChange, PromoteWithoutNameOffZfsFails) {
    pool.set_datasets({{.name = "rpool/ROOT/a"}}); // nothing mounted at /
    // Without a name and with nothing mounted at /, promote fails with the detection error, even
    // in a dry run.
    EXPECT_EQ(be::promote("rpool", std::nullopt, runner(true), ctx).error().message(),
              "could not detect running BE (pass <be> explicitly): no dataset has mountpoint=/");
    // When the listing itself fails, the detection error names that cause instead.
    pool.fail_on("zfs list -H -o name,mountpoint,mounted");
    EXPECT_EQ(
        be::promote("rpool", std::nullopt, runner(true), ctx).error().message(),
        "could not detect running BE (pass <be> explicitly): could not enumerate zfs datasets");
}

TEST_F(BeChange, BootNextDryRunTouchesNothing) {
    LogCapture events;
    // The marker lives at vorlune/once.next under the context's ESP.
    auto o = be::boot_next("rpool/ROOT/next", runner(true), ctx).value();
    o.dry_run = true; // as the command layer sets it
    std::string esp = (dir / "esp").string();
    EXPECT_EQ(o.marker_path, esp + "/vorlune/once.next");
    EXPECT_EQ(events.at(vl::log::Level::Info, be::k_log_target), Lines{});
    // The dry run plans the whole marker write as one line: remount read-write, write, sync,
    // remount read-only.
    EXPECT_EQ(planned(), Lines{"mount -o remount,rw " + esp + "; write " + esp +
                               "/vorlune/once.next; sync; mount -o remount,ro " + esp});
    // Only the question whether it is a boot environment.
    EXPECT_EQ(pool.call_lines(), Lines{k_children_of_root});
    // The ESP directory is never created in a dry run.
    EXPECT_FALSE(std::filesystem::exists(dir / "esp"));
    EXPECT_EQ(be::render_text(o), "wrote boot-once marker at " + esp +
                                      "/vorlune/once.next -> rpool/ROOT/next (dry-run)");
}

TEST_F(BeChange, BootNextWritesTheMarkerBetweenRemounts) {
    std::filesystem::create_directories(dir / "esp");
    auto o = be::boot_next("rpool/ROOT/next", runner(false), ctx);
    ASSERT_TRUE(o) << o.error().message();
    std::string esp = (dir / "esp").string();
    // The marker holds three lines: the environment, written_at from the fixed clock, and
    // written_by.
    EXPECT_EQ(
        vl::test::read_file(dir / "esp/vorlune/once.next"),
        "be=rpool/ROOT/next\nwritten_at=2026-12-10T02:30:05Z\nwritten_by=vorlune-install/0.0.1\n");
    // The only zfs call is the boot-environment check; the write sits between the two remounts,
    // with sync just before the read-only remount.
    EXPECT_EQ(pool.call_lines(), (Lines{k_children_of_root, "mount -o remount,rw " + esp, "sync",
                                        "mount -o remount,ro " + esp}));
    EXPECT_EQ(be::to_json(*o).dump(), R"({"be":"rpool/ROOT/next","marker_path":")" + esp +
                                          R"(/vorlune/once.next","dry_run":false})");
}

TEST_F(BeChange, BootNextWithAFailingWriteStillRemountsReadOnly) {
    // "vorlune" is a file, so the marker's directory cannot exist.
    vl::test::write_file(dir / "esp/vorlune", "");
    // A file named vorlune makes creating the marker's directory fail with ENOTDIR.
    auto r = be::boot_next("rpool/ROOT/next", runner(false), ctx);
    std::string esp = (dir / "esp").string();
    // The message carries the path, the system's text and the errno.
    EXPECT_EQ(r.error().message(),
              "write " + esp + "/vorlune/once.next: Not a directory (os error 20)");
    ASSERT_TRUE(r.error().cause()) << "the system error stays the cause";
    EXPECT_EQ(r.error().cause()->code, ENOTDIR);
    // Even after the failed write, sync and the read-only remount still run.
    EXPECT_EQ(pool.call_lines(), (Lines{k_children_of_root, "mount -o remount,rw " + esp, "sync",
                                        "mount -o remount,ro " + esp}));
}

TEST_F(BeChange, BootNextNeverWritesThroughALink) {
    namespace fs = std::filesystem;
    const std::string esp = (dir / "esp").string();
    const std::string marker = esp + "/vorlune/once.next";
    // An empty message means the write must succeed by replacing the link rather than following
    // it.
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string message; // empty: written around the link
    };
    // A link at the marker or at its temporary name is replaced by a regular file. A linked
    // directory is refused with an error, because the write would land elsewhere.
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
        // Each case starts from a real vorlune directory, an empty elsewhere directory and a 0600
        // victim file, so any write through a link would show.
        fs::remove_all(dir / "esp");
        fs::remove_all(dir / "elsewhere");
        fs::create_directories(esp + "/vorlune");
        fs::create_directories(dir / "elsewhere");
        vl::test::write_file(dir / "victim", "precious", 0600);
        c.plant();
        auto r = be::boot_next("rpool/ROOT/next", runner(false), ctx);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            // symlink_status does not follow links, so this shows the marker is now a regular
            // file, not the planted link.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(marker)));
            EXPECT_TRUE(vl::test::read_file(marker).starts_with("be=rpool/ROOT/next\n"));
            // The temporary file is gone after success, whether it was a link before or not.
            EXPECT_FALSE(fs::exists(fs::symlink_status(esp + "/vorlune/once.vltmp")));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
        }
        // Across all cases, the victim's content and mode and the elsewhere directory are
        // untouched.
        EXPECT_EQ(vl::test::read_file(dir / "victim"), "precious");
        EXPECT_EQ(fs::status(dir / "victim").permissions(), fs::perms(0600));
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
        // The ESP is remounted read-only last, even when the write is refused.
        EXPECT_EQ(pool.call_lines().back(), "mount -o remount,ro " + esp);
    }
}

TEST_F(BeChange, BootNextRemountFailuresSayWhatIsLeft) {
    const std::string esp = (dir / "esp").string();
    const std::string marker = esp + "/vorlune/once.next";
    // {E} stands for the ESP, {M} for the marker.
    struct Case {
        const char* what;
        std::string mount;   // shell code of the fake mount ($2: remount,rw or remount,ro)
        bool write_fails;    // the marker's directory cannot be made
        Lines calls;         // of mount and sync
        std::string message; // empty: success
        bool armed;          // the marker names the environment afterwards
    };
    // The fake mount fails only the read-only remount, with exit 32 and padded stderr; the
    // expected messages show that text trimmed to "busy".
    const std::string busy_ro = "[ \"$2\" = remount,ro ] && { echo ' busy ' >&2; exit 32; }";
    // Call templates: fill replaces {E} with the ESP path.
    const std::string rw = "mount -o remount,rw {E}", ro = "mount -o remount,ro {E}";
    const Case cases[] = {
        {"the read-only remount fails after the write",
         busy_ro,
         false,
         {rw, "sync", ro},
         "mount -o remount,ro {E} failed: busy — {E} stays read-write, and {M} names "
         "rpool/ROOT/next: the next boot tries it (to disarm it: rm {M})",
         true},
        {"the read-only remount fails after a failed write",
         busy_ro,
         true,
         {rw, "sync", ro},
         "mount -o remount,ro {E} failed: busy — {E} stays read-write; {M} is unchanged (write "
         "{M}: Not a directory (os error 20))",
         false},
        {"the read-write remount fails: nothing else runs",
         "[ \"$2\" = remount,rw ] && { echo 'read-only medium' >&2; exit 1; }",
         false,
         {rw},
         "mount -o remount,rw {E} failed: read-only medium",
         false},
        // (how a program ended by a signal is worded is the runner's business)
        {"a Ctrl-C ends the read-write remount: the read-only one runs all the same",
         "[ \"$2\" = remount,rw ] && kill -INT $$",
         false,
         {rw, ro},
         "mount -o remount,rw {E} failed*",
         false},
        {"a Ctrl-C ends the read-only remount: it runs again",
         "[ \"$2\" = remount,ro ] && [ ! -e \"$d/mount.once\" ] && : >\"$d/mount.once\" && kill "
         "-INT $$",
         false,
         {rw, "sync", ro, ro},
         "",
         true},
    };
    // fill replaces every {E} with the ESP path and every {M} with the marker path. It resumes
    // searching after the inserted value, so a key inside a path is never replaced again. "rm {M}"
    // becomes "rm " followed by the ESP path and "/vorlune/once.next".
    auto fill = [&](std::string text) {
        for (const auto& [key, value] :
             {std::pair{std::string("{E}"), esp}, std::pair{std::string("{M}"), marker}}) {
            for (auto at = text.find(key); at != std::string::npos;
                 at = text.find(key, at + value.size())) {
                text.replace(at, key.size(), value);
            }
        }
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(esp);
        std::filesystem::create_directories(esp);
        if (c.write_fails) {
            // A file where the directory belongs makes the marker write fail with ENOTDIR while
            // the remounts still run.
            vl::test::write_file(esp + "/vorlune", ""); // a file where the directory goes
        }
        // The last case's mount interrupts only the first read-only remount and records that in
        // mount.once; removing the file re-arms it.
        std::filesystem::remove(pool.bin().dir() / "mount.once");
        vl::test::write_file(pool.bin().dir() / "calls.log", "");
        pool.bin().add("mount", "", 0, "", c.mount);
        // write_once_next skips the boot-environment check, so the recorded calls are only the
        // mount and sync lines the cases list.
        auto r = be::write_once_next("rpool/ROOT/next", runner(false), ctx);
        if (c.message.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else if (c.message.ends_with('*')) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(
                r.error().message().starts_with(fill(c.message.substr(0, c.message.size() - 1))))
                << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), fill(c.message));
        }
        Lines expected;
        for (const auto& call : c.calls) {
            expected.push_back(fill(call));
        }
        EXPECT_EQ(pool.call_lines(), expected);
        // After a write that did not fail, a marker starting with "be=rpool/ROOT/next" must exist
        // exactly when the case says it is armed.
        EXPECT_EQ(!c.write_fails && std::filesystem::exists(marker) &&
                      vl::test::read_file(marker).starts_with("be=rpool/ROOT/next\n"),
                  c.armed);
    }
}

// A SIGINT, SIGTERM or SIGHUP at each step of writing the marker: the ESP
// ends read-only, the marker old or new, and the run says which before it
// ends by the signal. Each run happens in a child process that notes signals
// as the command does (it holds a deferring scope to report its result).
TEST_F(BeChange, ASignalAtAnyStepOfBootNextLeavesTheEspReadOnly) {
    namespace fs = std::filesystem;
    const std::string esp = (dir / "esp").string();
    const std::string marker = esp + "/vorlune/once.next";
    const std::string rw = "mount -o remount,rw " + esp, ro = "mount -o remount,ro " + esp;
    const std::string wrote = "wrote boot-once marker at " + marker + " -> rpool/ROOT/next";
    // Each case gives the signal, the fake mount and sync code, which sends it to the run through
    // $PPID, and whether another holder keeps the ESP's lock. It also gives the expected calls,
    // the result text and whether the new marker is in place.
    struct Case {
        const char* what;
        int sig;
        std::string mount, sync; // shell code of the fakes; $PPID is the run
        bool hold_lock;          // another run holds the ESP's lock meanwhile
        Lines calls;             // of mount and sync
        std::string result;      // the outcome's text or the error
        bool armed;
    };
    // A signal during sync or during the read-only remount comes after the write, so the result
    // reports the new marker. One during the read-write remount comes before the write, so only
    // the read-only remount follows. One while waiting for the lock runs nothing.
    const Case cases[] = {
        {"SIGTERM while sync runs",
         SIGTERM,
         "",
         "kill -TERM $PPID; exec /bin/sleep 30",
         false,
         {rw, "sync", ro},
         wrote,
         true},
        {"SIGINT while the read-write remount runs",
         SIGINT,
         "[ \"$2\" = remount,rw ] && kill -INT $PPID",
         "",
         false,
         {rw, ro},
         "interrupted by SIGINT before " + marker + " was written",
         false},
        {"SIGHUP while the read-only remount runs",
         SIGHUP,
         "[ \"$2\" = remount,ro ] && kill -HUP $PPID",
         "",
         false,
         {rw, "sync", ro},
         wrote,
         true},
        {"SIGTERM while waiting for the ESP's lock",
         SIGTERM,
         "",
         "",
         true,
         {},
         "lock " + esp + ": interrupted by SIGTERM",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(esp);
        // The marker names other before each run, so an old marker and a new one can be told
        // apart.
        vl::test::write_file(marker, "be=rpool/ROOT/other\n");
        fs::remove(dir / "started");
        fs::remove(dir / "result");
        pool.bin().add("mount", "", 0, "", c.mount);
        pool.bin().add("sync", "", 0, "", c.sync);
        // open_locked in the parent holds the ESP's lock until holder is reset, making the child's
        // write wait.
        std::optional<vl::dir::DirFd> holder;
        if (c.hold_lock) {
            holder = vl::dir::open_locked(esp).value();
        }
        vl::test::write_file(pool.bin().dir() / "calls.log", "");
        vl::test::Forked child([&] {
            // The copy of the holder's descriptor: the lock stays this process's.
            if (holder) {
                holder->fd.reset();
            }
            vl::signals::DeferTermination as_the_command_does;
            // The started file tells the parent that the child is inside its deferring scope, so a
            // signal sent after it is seen is deferred.
            vl::test::write_file(dir / "started", "");
            // Without another run, through the whole command; with one, only the
            // writing, so that the signal cannot come before the wait.
            auto r = c.hold_lock
                         ? be::write_once_next("rpool/ROOT/next", vl::process::system_runner(), ctx)
                         : be::boot_next("rpool/ROOT/next", vl::process::system_runner(), ctx);
            vl::test::write_file(dir / "result", r ? be::render_text(*r) : r.error().message());
        });
        ASSERT_TRUE(vl::test::wait_for_file(dir / "started"));
        // Only the lock case is signalled from here; in the others the fake mount or sync sends
        // the signal at its step.
        if (c.hold_lock) {
            ::kill(child.pid(), c.sig);
        }
        // A run that does not end by itself ends once the lock is free.
        for (int i = 0; i < 200 && !fs::exists(dir / "result"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        holder.reset();
        const int status = child.wait();
        EXPECT_EQ(vl::test::read_file(dir / "result"), c.result);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exited " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.sig);
        Lines calls;
        for (const auto& line : pool.call_lines()) {
            // Dropping the zfs check leaves the mount and sync calls.
            if (!line.starts_with("zfs ")) {
                calls.push_back(line);
            }
        }
        EXPECT_EQ(calls, c.calls);
        // The marker is either the complete new one or the untouched old one, never partial, and
        // the temporary file is gone.
        EXPECT_EQ(vl::test::read_file(marker),
                  c.armed ? "be=rpool/ROOT/next\nwritten_at=2026-12-10T02:30:05Z\n"
                            "written_by=vorlune-install/0.0.1\n"
                          : "be=rpool/ROOT/other\n");
        EXPECT_FALSE(fs::exists(esp + "/vorlune/once.vltmp"));
    }
}

TEST_F(BeChange, BootNextNamesOnlyAnExistingBootEnvironment) {
    pool.set_pools({{"rpool", "rpool/ROOT/default"}, {"tank", "-"}});
    // The layout offers each kind of wrong target: the pool root, ROOT, a child of an environment,
    // a snapshot, a volume under ROOT, and a second pool, tank, without a ROOT.
    pool.set_datasets({
        {.name = "rpool", .mountpoint = "none"},
        {.name = "rpool/ROOT", .mountpoint = "none"},
        {.name = "rpool/ROOT/default", .mounted = "yes"},
        {.name = "rpool/ROOT/default/var", .mountpoint = "/var", .mounted = "yes"},
        {.name = "rpool/ROOT/default@s", .mountpoint = "-"},
        {.name = "rpool/ROOT/swap", .mountpoint = "-", .type = "volume"},
        {.name = "tank", .mountpoint = "/tank"},
    });
    std::filesystem::create_directories(dir / "esp/vorlune");
    vl::test::write_file(dir / "esp/vorlune/once.next", "be=rpool/ROOT/default\n");
    const std::string prefix = "refusing to write the boot-once marker — ";
    struct Case {
        std::string be;
        std::string why;
    };
    // Malformed names are refused as names; missing datasets, volumes and pools without ROOT are
    // refused with zfs's own findings.
    const Case cases[] = {
        {"rpool", "\"rpool\" is not a boot environment (a direct child of rpool/ROOT)"},
        {"rpool/ROOT", "\"rpool/ROOT\" is not a boot environment (a direct child of rpool/ROOT)"},
        {"rpool/ROOT/default/var",
         "\"rpool/ROOT/default/var\" is not a boot environment (a direct child of rpool/ROOT)"},
        {"rpool/home", "\"rpool/home\" is not a boot environment (a direct child of rpool/ROOT)"},
        {"rpool/ROOT/nosuch", "rpool/ROOT/nosuch does not exist"},
        {"rpool/ROOT/swap", "rpool/ROOT/swap is a volume, not a file system"},
        {"tank/ROOT/a",
         "cannot list the boot environments of tank: zfs list -H -o name,type -t "
         "filesystem,volume -d 1 tank/ROOT failed: cannot open 'tank/ROOT': dataset does not "
         "exist"},
        // a snapshot is not a valid dataset name to begin with
        {"rpool/ROOT/default@s", "\"rpool/ROOT/default@s\" is not a valid ZFS dataset name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.be);
        expect_refused([&](vl::process::Runner& r) { return be::boot_next(c.be, r, ctx); },
                       prefix + c.why);
    }
    // Every refusal comes from queries alone: no mount or sync ran.
    for (const auto& line : pool.call_lines()) {
        EXPECT_TRUE(line.starts_with("zfs list ")) << line;
    }
    // The existing marker is left exactly as it was.
    EXPECT_EQ(vl::test::read_file(dir / "esp/vorlune/once.next"), "be=rpool/ROOT/default\n");
    // The environment itself is named, in a dry run and for real.
    EXPECT_TRUE(be::boot_next("rpool/ROOT/default", runner(true), ctx));
    // An environment the marker already names can be named again for real.
    EXPECT_TRUE(be::boot_next("rpool/ROOT/default", runner(false), ctx));
}

TEST_F(BeChange, BootNextRefusesNamesThatAreNotDatasetNames) {
    std::filesystem::create_directories(dir / "esp/vorlune");
    vl::test::write_file(dir / "esp/vorlune/once.next", "be=rpool/ROOT/next\n");
    // Each name either cannot be a dataset name or would change the marker's lines when written: a
    // line feed, a carriage return, an escape sequence, leading white space, an empty component.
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
    // Names are checked before any command, so nothing was called.
    EXPECT_TRUE(pool.calls().empty());
    EXPECT_EQ(vl::test::read_file(dir / "esp/vorlune/once.next"), "be=rpool/ROOT/next\n");
}

TEST_F(BeChange, BootNextIgnoresAFailingSync) {
    std::filesystem::create_directories(dir / "esp");
    // A sync exiting 1 does not fail boot_next.
    pool.bin().add("sync", "", 1, "no");
    EXPECT_TRUE(be::boot_next("rpool/ROOT/next", runner(false), ctx));
}

TEST_F(BeChange, DestroyRefusalsComeInOrder) {
    std::string marker = (dir / "esp/vorlune/once.next").string();
    // The marker names rpool/ROOT/default, so once bootfs and running no longer apply, the marker
    // reason remains.
    vl::test::write_file(marker, "be=rpool/ROOT/default\n");
    // rpool/ROOT/default is bootfs, running and the one-shot target at once.
    struct Case {
        std::string bootfs;
        std::string mounted; // of rpool/ROOT/default
        std::string expected;
    };
    // Each row clears the reason before it, which shows the checks run in this order: bootfs, then
    // running, then the marker target.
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
    // The second argument of each call is the subcommand; destroy never ran.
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
    // If either protecting query fails, destroy is refused rather than taking the environment to
    // be free. When both fail, the bootfs query comes first and is the one named.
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
    // With no pools, zpool get fails for rpool, and that failure refuses the destroy too.
    pool.set_pools({});
    EXPECT_EQ(
        be::destroy("rpool", "rpool/ROOT/other", runner(false), ctx).error().message(),
        "refusing to destroy rpool/ROOT/other — could not read the bootfs of rpool: zpool get "
        "bootfs: cannot open 'rpool': no such pool");
    for (const auto& call : pool.calls()) {
        EXPECT_NE(call.at(1), "destroy");
    }
}

TEST_F(BeChange, DestroyRefusesWhenTheOneShotMarkerCannotBeChecked) {
    // rpool/ROOT/other is free but for the marker, which might name it.
    namespace fs = std::filesystem;
    const std::string esp = (dir / "esp").string();
    const std::string marker = esp + "/vorlune/once.next";
    const std::string prefix =
        "refusing to destroy rpool/ROOT/other — could not check the one-shot marker: ";
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string cause;
    };
    // Each case makes the marker unreadable in a different way: a directory, invalid UTF-8, a
    // FIFO, a symbolic link, or an ESP that fstab expects but mountinfo lacks.
    // "be=rpool/ROOT/other" is 19 bytes, so the byte after it is at index 19.
    const Case cases[] = {
        {"a directory", [&] { fs::create_directories(marker); },
         "read " + marker + ": not a regular file — refusing to read it"},
        {"a byte that is not UTF-8",
         [&] { vl::test::write_file(marker, "be=rpool/ROOT/other\xff\n"); },
         marker + " is not UTF-8: invalid utf-8 sequence of 1 bytes from index 19"},
        {"a FIFO",
         [&] {
             fs::create_directories(esp + "/vorlune");
             ASSERT_EQ(::mkfifo(marker.c_str(), 0644), 0);
         },
         "read " + marker + ": not a regular file — refusing to read it"},
        {"a link",
         [&] {
             vl::test::write_file(dir / "elsewhere", "be=rpool/ROOT/default\n");
             fs::create_directories(esp + "/vorlune");
             fs::create_symlink(dir / "elsewhere", marker);
         },
         "read " + marker + ": is a symbolic link — refusing to follow it"},
        {"the ESP in the fstab but not mounted",
         [&] {
             fs::create_directories(esp);
             // The fstab line expects the ESP mounted, but mountinfo shows only /boot, so the
             // marker's absence cannot be trusted.
             vl::test::write_file(ctx.fstab, "/dev/md0 " + esp + " vfat defaults 0 2\n");
             vl::test::write_file(ctx.mountinfo, "36 25 8:1 / /boot rw - ext4 /dev/sda1 rw\n");
         },
         esp + " is not mounted, though " + ctx.fstab + " mounts it there: " + marker +
             " cannot be checked (mount " + esp + " and try again)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(esp);
        fs::remove(ctx.fstab);
        fs::remove(ctx.mountinfo);
        c.plant();
        expect_refused(
            [&](vl::process::Runner& r) {
                return be::destroy("rpool", "rpool/ROOT/other", r, ctx);
            },
            prefix + c.cause);
        // gc with Keep{0} hits the same check and reports the same cause under its own prefix.
        expect_refused([&](vl::process::Runner& r) { return be::gc("rpool", be::Keep{0}, r, ctx); },
                       "refusing to destroy anything in rpool — could not check the one-shot "
                       "marker: " +
                           c.cause);
    }
    for (const auto& call : pool.calls()) {
        EXPECT_NE(call.at(1), "destroy");
    }
    // Mounted, or not expected at all: no marker means nothing is armed.
    fs::remove_all(esp);
    fs::remove(ctx.fstab);
    fs::remove(ctx.mountinfo);
    // Without an fstab or mountinfo entry, an absent ESP means no marker, so destroy proceeds.
    EXPECT_TRUE(be::destroy("rpool", "rpool/ROOT/other", runner(true), ctx));
    vl::test::write_file(ctx.mountinfo, "36 25 9:0 / " + esp + " rw - vfat /dev/md0 rw\n");
    vl::test::write_file(ctx.fstab, "/dev/md0 " + esp + " vfat defaults 0 2\n");
    fs::create_directories(esp);
    // With the ESP mounted and no marker file, nothing is armed either.
    EXPECT_TRUE(be::destroy("rpool", "rpool/ROOT/other", runner(false), ctx));
}

TEST_F(BeChange, DestroyWithoutAZfsRootDestroysAFreeEnvironment) {
    // Run from a live system: nothing is mounted at /, which is a fact, not a failure.
    pool.set_datasets({{.name = "rpool/ROOT", .mountpoint = "none"},
                       {.name = "rpool/ROOT/default"},
                       {.name = "rpool/ROOT/other"}});
    // A dataset listing with nothing at / counts as "no running environment" rather than a
    // failure, so the free environment is destroyed.
    auto o = be::destroy("rpool", "rpool/ROOT/other", runner(false), ctx).value();
    EXPECT_EQ(pool.calls().back(), (Lines{"zfs", "destroy", "-r", "rpool/ROOT/other"}));
    EXPECT_EQ(be::render_text(o), "destroyed rpool/ROOT/other");
    EXPECT_EQ(pool.names(), (Lines{"rpool/ROOT", "rpool/ROOT/default"}));
}

TEST_F(BeChange, DestroyTakesOnlyABootEnvironmentOrASnapshotOfOne) {
    struct Case {
        std::string be;
        std::string pool_root; // in the message
    };
    // Everything other than a direct child of ROOT, or a snapshot of one, is refused, including an
    // empty snapshot name and ROOT's own snapshot. The message quotes the name as given.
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
    // Nothing but the listing that looks a bare name up (to name it in full).
    for (const auto& line : pool.call_lines()) {
        // These refusals need at most the mountpoint listing.
        EXPECT_EQ(line, "zfs list -H -o name,mountpoint,mounted");
    }
    // A snapshot of an environment is an entry of the listing like the environment.
    pool.set_datasets({{.name = "rpool/ROOT", .mountpoint = "none"},
                       {.name = "rpool/ROOT/default", .mounted = "yes"},
                       {.name = "rpool/ROOT/default@s", .mountpoint = "-", .mounted = "-"}});
    // An environment's snapshot can be destroyed even while the environment runs; only the
    // snapshot leaves the names.
    EXPECT_TRUE(be::destroy("rpool", "rpool/ROOT/default@s", runner(false), ctx));
    EXPECT_EQ(pool.names(), (Lines{"rpool/ROOT", "rpool/ROOT/default"}));
}

TEST_F(BeChange, DestroyReadsTheBootfsOfThePoolTheEnvironmentLivesIn) {
    pool.set_pools({{"rpool", "rpool/ROOT/other"}, {"tank", "-"}});
    // The environment's own pool decides the bootfs query: rpool is asked though "tank" was
    // passed, and its bootfs protects rpool/ROOT/other.
    EXPECT_EQ(be::destroy("tank", "rpool/ROOT/other", runner(false), ctx).error().message(),
              "refusing to destroy bootfs (rpool/ROOT/other)");
    // Only rpool's bootfs and the mountpoint listing were needed before the refusal.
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
    // With mountpoint=legacy, zfs's listing shows nothing at /; only mountinfo, which names the
    // dataset mounted at /, reveals the running root.
    pool.set_datasets({{.name = "rpool/ROOT/other", .mountpoint = "legacy", .mounted = "yes"},
                       {.name = "rpool/ROOT/other/sub", .mountpoint = "legacy", .mounted = "yes"}});
    vl::test::write_file(ctx.mountinfo,
                         "25 1 0:24 / / rw,relatime shared:1 - zfs rpool/ROOT/other rw\n");
    // A mountinfo line whose source is the environment itself gives the plain "running BE"
    // refusal.
    EXPECT_EQ(be::destroy("rpool", "rpool/ROOT/other", runner(false), ctx).error().message(),
              "refusing to destroy running BE (rpool/ROOT/other)");
    // The running root nested below the environment named.
    vl::test::write_file(ctx.mountinfo, "25 1 0:24 / / rw - zfs rpool/ROOT/other/sub rw\n");
    // A running root below the named environment is named as what it holds.
    EXPECT_EQ(
        be::destroy("rpool", "rpool/ROOT/other", runner(true), ctx).error().message(),
        "refusing to destroy rpool/ROOT/other — it holds the running BE (rpool/ROOT/other/sub)");
    // The same for the bootfs and the one-shot target.
    std::filesystem::remove(ctx.mountinfo);
    // The bootfs set to a child of the environment protects the whole environment.
    pool.set_pools({{"rpool", "rpool/ROOT/other/sub"}});
    EXPECT_EQ(be::destroy("rpool", "rpool/ROOT/other", runner(true), ctx).error().message(),
              "refusing to destroy rpool/ROOT/other — it holds the bootfs (rpool/ROOT/other/sub)");
    pool.set_pools({{"rpool", "-"}});
    // The marker is checked the same way: naming a child refuses the parent.
    vl::test::write_file(ctx.marker_path(), "be=rpool/ROOT/other/sub\n");
    EXPECT_EQ(be::destroy("rpool", "rpool/ROOT/other", runner(true), ctx).error().message(),
              "refusing to destroy rpool/ROOT/other: it's the target of " + ctx.marker_path());
    for (const auto& call : pool.calls()) {
        EXPECT_NE(call.at(1), "destroy");
    }
}

TEST_F(BeChange, DestroyDryRunChecksThenPlans) {
    LogCapture events;
    // A dry-run destroy still makes every check before planning the destroy.
    auto o = be::destroy("rpool", "rpool/ROOT/other", runner(true), ctx).value();
    o.dry_run = true; // as the command layer sets it
    EXPECT_EQ(events.at(vl::log::Level::Info, be::k_log_target), Lines{});
    EXPECT_EQ(planned(), Lines{"zfs destroy -r rpool/ROOT/other"});
    // The four checks: the bootfs, the running root, ROOT's filesystems and snapshots (to find the
    // name), and every origin in the pool (to find clones that depend on it).
    EXPECT_EQ(pool.call_lines(),
              (Lines{"zpool get -H -o value bootfs rpool", "zfs list -H -o name,mountpoint,mounted",
                     "zfs list -H -t filesystem,snapshot -o name,creation,used,mountpoint -r "
                     "rpool/ROOT",
                     "zfs list -H -t filesystem,volume -o name,origin -r rpool"}));
    EXPECT_EQ(be::render_text(o), "destroyed rpool/ROOT/other (dry-run)");
    // The JSON of a destroy holds only the name and the dry-run flag.
    EXPECT_EQ(be::to_json(o).dump(), R"({"be":"rpool/ROOT/other","dry_run":true})");
}

} // namespace

namespace {

// What the real run would refuse, the dry run refuses with the same words,
// before anything is planned: one row per command and bad input.
TEST_F(BeChange, DryRunRefusesWhatTheRealRunWouldRefuse) {
    // The marker names next, so cases touching next must not be refused for being the one-shot
    // target unless the command checks it.
    vl::test::write_file(dir / "esp/vorlune/once.next", "be=rpool/ROOT/next\n");
    pool.set_datasets({
        {.name = "rpool", .mountpoint = "none"},
        {.name = "rpool/ROOT", .mountpoint = "none"},
        {.name = "rpool/ROOT/default", .mounted = "yes"},
        {.name = "rpool/ROOT/other"},
        {.name = "rpool/ROOT/other@s", .mountpoint = "-", .mounted = "-"},
        {.name = "rpool/ROOT/next"},
        {.name = "rpool/ROOT/swap", .mountpoint = "-", .type = "volume"},
    });
    using Act = std::function<vl::Result<void>(vl::process::Runner&)>;
    // Converts each operation's result to Result<void>, so operations with different outcome types
    // fit one Act type.
    auto as_void = [](const auto& r) -> vl::Result<void> {
        if (!r) {
            return std::unexpected(r.error());
        }
        return {};
    };
    struct Case {
        const char* command;
        Act act;
        std::string message;
    };
    // Each command's checks are covered: a missing source or target, an existing destination, a
    // missing parent, another pool, a volume, a snapshot where a file system is needed, and a
    // missing snapshot.
    const Case cases[] = {
        {"clone from a missing source",
         [&](auto& r) { return as_void(be::clone("rpool/ROOT/nosuch", "rpool/ROOT/new", r, ctx)); },
         "zfs list -H -o name,canmount -t filesystem -r rpool/ROOT/nosuch failed: cannot open "
         "'rpool/ROOT/nosuch': dataset does not exist"},
        {"clone onto an existing environment",
         [&](auto& r) {
             return as_void(be::clone("rpool/ROOT/default", "rpool/ROOT/next", r, ctx));
         },
         "refusing to clone into rpool/ROOT/next — it exists already"},
        {"boot-next of a missing environment",
         [&](auto& r) { return as_void(be::boot_next("rpool/ROOT/nosuch", r, ctx)); },
         "refusing to write the boot-once marker — rpool/ROOT/nosuch does not exist"},
        {"promote of a missing environment",
         [&](auto& r) { return as_void(be::promote("rpool", "rpool/ROOT/nosuch", r, ctx)); },
         "refusing to promote rpool/ROOT/nosuch — it does not exist"},
        {"promote below a missing parent",
         [&](auto& r) { return as_void(be::promote("rpool", "rpool/NOPE/a", r, ctx)); },
         "refusing to promote rpool/NOPE/a — zfs list -H -o name,type -t filesystem,volume -d 1 "
         "rpool/NOPE failed: cannot open 'rpool/NOPE': dataset does not exist"},
        {"promote of an environment of another pool",
         [&](auto& r) { return as_void(be::promote("rpool", "tank/ROOT/a", r, ctx)); },
         "refusing to promote tank/ROOT/a — it is not in pool rpool"},
        {"promote of a volume",
         [&](auto& r) { return as_void(be::promote("rpool", "rpool/ROOT/swap", r, ctx)); },
         "refusing to promote rpool/ROOT/swap — it is a volume, not a file system"},
        {"promote of a snapshot",
         [&](auto& r) { return as_void(be::promote("rpool", "rpool/ROOT/other@s", r, ctx)); },
         "refusing to promote \"rpool/ROOT/other@s\" — not a valid ZFS file system name"},
        {"destroy of a missing environment",
         [&](auto& r) { return as_void(be::destroy("rpool", "rpool/ROOT/nosuch", r, ctx)); },
         "refusing to destroy rpool/ROOT/nosuch — zfs lists no boot environment or snapshot of "
         "that name"},
        {"destroy of a missing snapshot",
         [&](auto& r) { return as_void(be::destroy("rpool", "rpool/ROOT/other@t", r, ctx)); },
         "refusing to destroy rpool/ROOT/other@t — zfs lists no boot environment or snapshot of "
         "that name"},
    };
    const Lines before = pool.names();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        expect_refused(c.act, c.message);
    }
    // Every refusal used only listings and property reads, so the names below match those before
    // the loop.
    for (const auto& line : pool.call_lines()) {
        EXPECT_TRUE(line.starts_with("zfs list ") || line.starts_with("zpool get ")) << line;
    }
    EXPECT_EQ(pool.names(), before);
    // The same commands on what exists pass the checks.
    EXPECT_TRUE(be::promote("rpool", "rpool/ROOT/other", runner(true), ctx));
    // A snapshot that exists passes the destroy checks even though its environment is not running.
    EXPECT_TRUE(be::destroy("rpool", "rpool/ROOT/other@s", runner(true), ctx));
}

} // namespace
