// gc: the selection of both policies as tables, then whole runs over a fake pool.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "be/gc.hpp"
#include "support/fake_pool.hpp"
#include "support/log_capture.hpp"
#include "util/runner.hpp"

namespace be = vl::be;
using vl::test::FakePool;
using vl::test::LogCapture;
using vl::test::TempDir;
using Lines = std::vector<std::string>;

namespace {

constexpr std::int64_t k_day = 86400;

be::GcCandidate c(std::string name, std::optional<std::uint64_t> creation, bool prot = false) {
    return {.dataset = std::move(name), .creation = creation, .is_protected = prot};
}

struct SelectCase {
    const char* what;
    be::GcPolicy policy;
    Lines kept;
    Lines destroyed;
};

TEST(BeGcSelect, KeepOrdersNewestFirstWithUnknownLast) {
    const std::vector<be::GcCandidate> listing = {
        c("a", 100), c("b", 300), c("c", 200), c("d", std::nullopt), c("e", 300), c("p", 50, true),
    };
    const SelectCase cases[] = {
        // b and e tie at 300 and keep listing order; p is protected; d has no time and comes last
        {"keep 2", be::Keep{2}, {"b", "e", "p"}, {"c", "a", "d"}},
        // keep 0 destroys every unprotected entry
        {"keep 0", be::Keep{0}, {"p"}, {"b", "e", "c", "a", "d"}},
        // the protected entry's position counts like any other
        {"keep 5", be::Keep{5}, {"b", "e", "c", "a", "p"}, {"d"}},
        // more than there are entries: nothing goes
        {"keep 10", be::Keep{10}, {"b", "e", "c", "a", "p", "d"}, {}},
        {"keep max", be::Keep{UINT64_MAX}, {"b", "e", "c", "a", "p", "d"}, {}},
    };
    for (const auto& k : cases) {
        auto sel = be::select_for_gc(listing, k.policy, 1000);
        EXPECT_EQ(sel.kept, k.kept) << k.what;
        EXPECT_EQ(sel.destroyed, k.destroyed) << k.what;
    }
}

TEST(BeGcSelect, KeepWithUnknownTimesOnlyKeepsListingOrder) {
    auto sel =
        be::select_for_gc({c("x", std::nullopt), c("y", std::nullopt), c("z", 1)}, be::Keep{2}, 0);
    EXPECT_EQ(sel.kept, (Lines{"z", "x"}));
    EXPECT_EQ(sel.destroyed, Lines{"y"});
}

TEST(BeGcSelect, OlderThanCutsAtWholeDays) {
    const std::int64_t now = 10 * k_day;
    const std::vector<be::GcCandidate> listing = {
        c("old", 100),
        c("at-cutoff", 9 * k_day), // exactly one day old: not strictly before the cutoff
        c("just-before", 9 * k_day - 1),
        c("unknown", std::nullopt), // an unknown time is never old
        c("protected", 1, true),
        c("now", now),
        c("future", now + 5),
    };
    const SelectCase cases[] = {
        {"1 day",
         be::OlderThan{1},
         {"at-cutoff", "unknown", "protected", "now", "future"},
         {"old", "just-before"}},
        // 0 days: everything created before now
        {"0 days",
         be::OlderThan{0},
         {"unknown", "protected", "now", "future"},
         {"old", "at-cutoff", "just-before"}},
        // a cutoff before the epoch counts as the epoch: nothing is older
        {"11 days",
         be::OlderThan{11},
         {"old", "at-cutoff", "just-before", "unknown", "protected", "now", "future"},
         {}},
        {"max days",
         be::OlderThan{UINT32_MAX},
         {"old", "at-cutoff", "just-before", "unknown", "protected", "now", "future"},
         {}},
    };
    for (const auto& k : cases) {
        auto sel = be::select_for_gc(listing, k.policy, now);
        EXPECT_EQ(sel.kept, k.kept) << k.what;
        EXPECT_EQ(sel.destroyed, k.destroyed) << k.what;
    }
}

// A snapshot goes with its file system ("zfs destroy -r"): the two are never
// listed apart, one kept and the other destroyed.
TEST(BeGcSelect, AKeptSnapshotKeepsItsFileSystem) {
    const std::vector<be::GcCandidate> listing = {
        c("old", 100),   c("old@recent", 900), c("new", 800),        c("gone", 50),
        c("gone@s", 60), c("mid", 500),        c("mid@p", 70, true), // protected: kept whatever the
                                                                     // policy says
    };
    const SelectCase cases[] = {
        // old@recent is among the two newest, so old stays with it, and mid with mid@p;
        // gone@s goes with gone
        {"keep 2", be::Keep{2}, {"old@recent", "new", "mid", "old", "mid@p"}, {"gone@s", "gone"}},
        // old is old enough but its snapshot is not: it stays for its snapshot
        {"older than 0 days at 700",
         be::OlderThan{0},
         {"old", "old@recent", "new", "mid", "mid@p"},
         {"gone", "gone@s"}},
        // keep 0 keeps only what is protected, and the file system of a protected snapshot
        {"keep 0", be::Keep{0}, {"mid", "mid@p"}, {"old@recent", "new", "old", "gone@s", "gone"}},
    };
    for (const auto& k : cases) {
        auto sel = be::select_for_gc(listing, k.policy, 700);
        EXPECT_EQ(sel.kept, k.kept) << k.what;
        EXPECT_EQ(sel.destroyed, k.destroyed) << k.what;
    }
}

class BeGc : public vl::test::FakePoolTest {
  protected:
    void SetUp() override {
        pool.set_pools({{"rpool", "rpool/ROOT/b"}});
        // Listing order: a (oldest), its snapshot, b (bootfs), c (running), d, e (one-shot target).
        pool.set_datasets({
            {.name = "rpool", .seconds = "1", .mountpoint = "none"},
            {.name = "rpool/ROOT", .seconds = "1", .mountpoint = "none"},
            {.name = "rpool/ROOT/a", .seconds = "1000"},
            {.name = "rpool/ROOT/a@s", .seconds = "2000", .mountpoint = "-", .mounted = "-"},
            {.name = "rpool/ROOT/a/var", .seconds = "1000", .mountpoint = "/var"},
            {.name = "rpool/ROOT/b", .seconds = "1500"},
            {.name = "rpool/ROOT/c", .seconds = "3000", .mounted = "yes"},
            {.name = "rpool/ROOT/d", .seconds = "4000"},
            {.name = "rpool/ROOT/e", .seconds = "500"},
            {.name = "rpool/ROOT/f", .seconds = "-"},
        });
        vl::test::write_file(dir / "esp/vorlune/once.next", "be=rpool/ROOT/e\n");
    }
    be::Context ctx{
        .clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(5000)); },
        .esp = (dir / "esp").string(),
        .mountinfo = (dir / "mountinfo").string(),
        .fstab = (dir / "fstab").string(),
        .mount_unit_dirs = {}};
};

TEST_F(BeGc, KeepDryRunPlansOneDestroyPerName) {
    LogCapture events;
    auto o = be::gc("rpool", be::Keep{1}, runner(true), ctx);
    ASSERT_TRUE(o) << o.error().message();
    o->dry_run = true; // as the command layer sets it
    // Newest first: d 4000, c 3000, a@s 2000, b 1500, a 1000, e 500, f unknown.
    EXPECT_EQ(o->kept, (Lines{"rpool/ROOT/d", "rpool/ROOT/c", "rpool/ROOT/b", "rpool/ROOT/e"}));
    EXPECT_EQ(o->destroyed, (Lines{"rpool/ROOT/a@s", "rpool/ROOT/a", "rpool/ROOT/f"}));
    EXPECT_EQ(events.at(vl::log::Level::Info), Lines{});
    EXPECT_EQ(planned(), (Lines{"zfs destroy -r rpool/ROOT/a@s", "zfs destroy -r rpool/ROOT/a",
                                "zfs destroy -r rpool/ROOT/f"}));
    EXPECT_EQ(
        pool.call_lines(),
        (Lines{"zpool get -H -o value bootfs rpool", "zfs list -H -o name,mountpoint,mounted",
               "zfs list -H -t filesystem,snapshot -o name,creation,used,mountpoint -r rpool/ROOT",
               "zfs list -H -p -t filesystem,snapshot -o name,creation -r rpool/ROOT",
               "zfs list -H -t filesystem,volume -o name,origin -r rpool"}));
    EXPECT_EQ(be::render_text(*o), "pool: rpool\n"
                                   "kept (4):\n"
                                   "  rpool/ROOT/d\n"
                                   "  rpool/ROOT/c\n"
                                   "  rpool/ROOT/b\n"
                                   "  rpool/ROOT/e\n"
                                   "destroyed (3):\n"
                                   "  rpool/ROOT/a@s\n"
                                   "  rpool/ROOT/a\n"
                                   "  rpool/ROOT/f\n"
                                   "(dry-run; no destroys actually performed)\n");
    EXPECT_EQ(
        be::to_json(*o).dump(),
        R"({"pool":"rpool","kept":["rpool/ROOT/d","rpool/ROOT/c","rpool/ROOT/b","rpool/ROOT/e"],)"
        R"("destroyed":["rpool/ROOT/a@s","rpool/ROOT/a","rpool/ROOT/f"],"dry_run":true})");
}

TEST_F(BeGc, KeepNeverListsASnapshotKeptWhileItsEnvironmentIsDestroyed) {
    // Newest first: d, c, a@s (kept by the count), b (bootfs), a, e (one-shot), f.
    auto o = be::gc("rpool", be::Keep{3}, runner(true), ctx);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->kept, (Lines{"rpool/ROOT/d", "rpool/ROOT/c", "rpool/ROOT/a@s", "rpool/ROOT/b",
                              "rpool/ROOT/a", "rpool/ROOT/e"}));
    EXPECT_EQ(o->destroyed, Lines{"rpool/ROOT/f"});
    EXPECT_EQ(planned(), Lines{"zfs destroy -r rpool/ROOT/f"});
}

TEST_F(BeGc, OlderThanDestroysInListingOrder) {
    auto o = be::gc("rpool", be::OlderThan{0}, runner(false), ctx).value();
    // Everything before now except bootfs b, running c and the one-shot target e.
    EXPECT_EQ(o.kept, (Lines{"rpool/ROOT/b", "rpool/ROOT/c", "rpool/ROOT/e", "rpool/ROOT/f"}));
    EXPECT_EQ(o.destroyed, (Lines{"rpool/ROOT/a", "rpool/ROOT/a@s", "rpool/ROOT/d"}));
    // The snapshot went with its dataset: no second destroy that zfs would fail.
    Lines calls = pool.call_lines();
    EXPECT_EQ(Lines(calls.begin() + 5, calls.end()),
              (Lines{"zfs destroy -r rpool/ROOT/a", "zfs destroy -r rpool/ROOT/d"}));
    EXPECT_EQ(be::render_text(o).find("(dry-run"), std::string::npos);
}

TEST_F(BeGc, AFailingDestroyEndsTheRunMidway) {
    pool.fail_on("zfs destroy -r rpool/ROOT/a");
    auto r = be::gc("rpool", be::Keep{1}, runner(false), ctx);
    // It says what it destroyed before it stopped.
    EXPECT_EQ(r.error().message(), "zfs destroy -r rpool/ROOT/a failed: injected failure — "
                                   "destroyed before that: rpool/ROOT/a@s");
    Lines calls = pool.call_lines();
    // a@s was destroyed, a failed, f was never tried.
    EXPECT_EQ(Lines(calls.begin() + 5, calls.end()),
              (Lines{"zfs destroy -r rpool/ROOT/a@s", "zfs destroy -r rpool/ROOT/a"}));
}

TEST_F(BeGc, ProtectedEntriesAreKeptWithKeepZero) {
    auto o = be::gc("rpool", be::Keep{0}, runner(true), ctx).value();
    EXPECT_EQ(o.kept, (Lines{"rpool/ROOT/c", "rpool/ROOT/b", "rpool/ROOT/e"}));
    EXPECT_EQ(o.destroyed.size(), 4u);
}

TEST_F(BeGc, RefusesWhenItCannotEstablishWhatItProtects) {
    struct Case {
        const char* failing;
        const char* expected;
    };
    const Case cases[] = {
        {"zpool get -H -o value bootfs rpool",
         "refusing to destroy anything in rpool — could not read the bootfs of rpool: zpool get "
         "bootfs: injected failure"},
        {"zfs list -H -o name,mountpoint,mounted",
         "refusing to destroy anything in rpool — could not establish the running BE: zfs list -H "
         "-o name,mountpoint,mounted failed: injected failure"},
    };
    for (const auto& c : cases) {
        vl::test::write_file(dir / "fake/state/fail", std::string(c.failing) + "\n");
        SCOPED_TRACE(c.failing);
        expect_refused([&](vl::process::Runner& r) { return be::gc("rpool", be::Keep{0}, r, ctx); },
                       c.expected);
    }
    for (const auto& call : pool.calls()) {
        EXPECT_NE(call.at(1), "destroy");
    }
}

TEST_F(BeGc, KeepsTheOriginsOfClones) {
    // g is a clone of a@s: zfs refuses to destroy a@s, or a with it.
    pool.set_datasets({
        {.name = "rpool", .seconds = "1", .mountpoint = "none"},
        {.name = "rpool/ROOT", .seconds = "1", .mountpoint = "none"},
        {.name = "rpool/ROOT/a", .seconds = "1000"},
        {.name = "rpool/ROOT/a@s", .seconds = "2000", .mountpoint = "-", .mounted = "-"},
        {.name = "rpool/ROOT/a@t", .seconds = "2100", .mountpoint = "-", .mounted = "-"},
        {.name = "rpool/ROOT/b", .seconds = "1500"},
        {.name = "rpool/ROOT/c", .seconds = "3000", .mounted = "yes"},
        {.name = "rpool/ROOT/g", .seconds = "2000", .origin = "rpool/ROOT/a@s"},
        {.name = "rpool/home", .seconds = "1", .mountpoint = "/home", .mounted = "yes"},
        // a clone outside ROOT counts too
        {.name = "rpool/ROOT/b/var", .seconds = "1500", .mountpoint = "/var"},
        {.name = "rpool/ROOT/b/var@u", .seconds = "1600", .mountpoint = "-", .mounted = "-"},
        {.name = "rpool/home2",
         .seconds = "1",
         .mountpoint = "/home2",
         .origin = "rpool/ROOT/b/var@u"},
        {.name = "rpool/ROOT/b@u", .seconds = "1600", .mountpoint = "-", .mounted = "-"},
    });
    pool.set_pools({{"rpool", "-"}});
    auto o = be::gc("rpool", be::Keep{0}, runner(false), ctx);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->kept, (Lines{"rpool/ROOT/c", "rpool/ROOT/a@s", "rpool/ROOT/b@u", "rpool/ROOT/b",
                              "rpool/ROOT/a"}));
    EXPECT_EQ(o->destroyed, (Lines{"rpool/ROOT/a@t", "rpool/ROOT/g"}));
    EXPECT_EQ(pool.names(), (Lines{"rpool", "rpool/ROOT", "rpool/ROOT/a", "rpool/ROOT/a@s",
                                   "rpool/ROOT/b", "rpool/ROOT/c", "rpool/home", "rpool/ROOT/b/var",
                                   "rpool/ROOT/b/var@u", "rpool/home2", "rpool/ROOT/b@u"}));
}

TEST_F(BeGc, KeepsALegacyRunningRoot) {
    // Mounted by the initramfs: zfs's listing shows nothing at /.
    pool.set_datasets({
        {.name = "rpool", .seconds = "1", .mountpoint = "none"},
        {.name = "rpool/ROOT", .seconds = "1", .mountpoint = "none"},
        {.name = "rpool/ROOT/a", .seconds = "1000"},
        {.name = "rpool/ROOT/legacy", .seconds = "900", .mountpoint = "legacy", .mounted = "yes"},
    });
    pool.set_pools({{"rpool", "-"}});
    vl::test::write_file(dir / "mountinfo", "25 1 0:24 / / rw - zfs rpool/ROOT/legacy rw\n");
    auto o = be::gc("rpool", be::Keep{0}, runner(false), ctx).value();
    EXPECT_EQ(o.kept, Lines{"rpool/ROOT/legacy"});
    EXPECT_EQ(o.destroyed, Lines{"rpool/ROOT/a"});
    EXPECT_EQ(pool.call_lines().back(), "zfs destroy -r rpool/ROOT/a");
}

TEST_F(BeGc, ControlCharactersInNamesAreShownReplaced) {
    be::GcOutcome o{
        .pool = "rpool", .kept = {"rpool/ROOT/\x1b[2J"}, .destroyed = {"rpool/ROOT/\x07"}};
    EXPECT_EQ(be::render_text(o), "pool: rpool\nkept (1):\n  rpool/ROOT/\xEF\xBF\xBD[2J\n"
                                  "destroyed (1):\n  rpool/ROOT/\xEF\xBF\xBD\n");
}

TEST_F(BeGc, ListingErrorsEndTheRun) {
    pool.set_datasets({});
    EXPECT_EQ(be::gc("rpool", be::Keep{1}, runner(true), ctx).error().message(),
              "zfs list -H -t filesystem,snapshot -o name,creation,used,mountpoint -r rpool/ROOT "
              "failed: cannot open 'rpool/ROOT': dataset does not exist");
    SetUp();
    pool.fail_on("zfs list -H -p -t filesystem,snapshot -o name,creation -r rpool/ROOT");
    EXPECT_EQ(be::gc("rpool", be::Keep{1}, runner(true), ctx).error().message(),
              "zfs list -H -p -t filesystem,snapshot -o name,creation -r rpool/ROOT failed: "
              "injected failure");
}

} // namespace
