// The A/B slot state machine: staging, adoption of a single-slot copy,
// trials, promote, rollback and list, on temp boot directories.
#include <gtest/gtest.h>

#include <filesystem>

#include "boot/grubenv.hpp"
#include "boot/slots.hpp"
#include "support/slot_fixture.hpp"
#include "support/support.hpp"
#include "util/text.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::boot;
using vl::boot::GrubEnv;
using vl::test::Boot;
using vl::test::install_slot;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

constexpr auto A = Slot::A;
constexpr auto B = Slot::B;

// parse_slot accepts exactly one character, A or B in either case, with no trimming; anything else
// fails with a message quoting the input.
TEST(SlotName, ParsesOneLetterOfEitherCase) {
    struct Case {
        std::string text;
        std::optional<Slot> slot;
    };
    // clang-format off
    const Case cases[] = {
        {"A", A}, {"a", A}, {"B", B}, {"b", B},
        {"", std::nullopt},   // empty
        {"AB", std::nullopt}, // two letters
        {"C", std::nullopt},  // another letter
        {" A", std::nullopt}, // not trimmed
    };
    // clang-format on
    for (const auto& c : cases) {
        auto r = parse_slot(c.text);
        if (c.slot) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.slot);
        } else {
            ASSERT_FALSE(r) << c.text;
            // The input C, for example, yields bad slot "C" (want A or B), the form the state
            // tests below match.
            EXPECT_EQ(r.error().message(),
                      "bad slot " + vl::text::quote(c.text) + " (want A or B)");
        }
    }
    // other maps each slot to the other one; staging into the inactive slot picks other of the
    // good slot.
    EXPECT_EQ(other(A), B);
    EXPECT_EQ(other(B), A);
}

// What the block holds after each installer event, one row per transition.
TEST(SlotStateMachine, InstallSlotTransitions) {
    // Each row gives the block before (or none), whether a single-slot legacy copy exists, the
    // request, and the expected staged slot, block after and result flags.
    struct Case {
        const char* what;
        std::optional<GrubEnv> env_before; // nullopt: no vorlune.env
        bool legacy;
        SlotTarget target;
        bool promote;
        Slot staged;
        GrubEnv env_after;
        // adopted: the legacy copy became slot A. bootstrapped: no good slot existed, so the
        // staged slot was named good. promoted: a trial of the staged slot was armed.
        bool adopted, bootstrapped, promoted;
    };
    // clang-format off
    const Case cases[] = {
        {"first install, no legacy copy", std::nullopt, false, SlotTarget::Inactive, false, A,
         {{"vorlune_slot", "A"}}, false, true, false},
        {"first install ignores promote", std::nullopt, false, SlotTarget::Inactive, true, A,
         {{"vorlune_slot", "A"}}, false, true, false},
        {"first install into explicit B", std::nullopt, false, SlotTarget::B, false, B,
         {{"vorlune_slot", "B"}}, false, true, false},
        {"legacy copy adopted, new build staged into B", std::nullopt, true, SlotTarget::Inactive, false, B,
         {{"vorlune_slot", "A"}}, true, false, false},
        {"legacy copy adopted, trial armed", std::nullopt, true, SlotTarget::Inactive, true, B,
         {{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}}, true, false, true},
        {"block present: legacy copy ignored", GrubEnv{{"vorlune_slot", "B"}}, true, SlotTarget::Inactive, false, A,
         {{"vorlune_slot", "B"}}, false, false, false},
        {"good only: stage the other slot", GrubEnv{{"vorlune_slot", "A"}}, false, SlotTarget::Inactive, false, B,
         {{"vorlune_slot", "A"}}, false, false, false},
        {"good only: stage and arm", GrubEnv{{"vorlune_slot", "A"}}, false, SlotTarget::B, true, B,
         {{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}}, false, false, true},
        {"restaging the armed slot keeps its trial", GrubEnv{{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}},
         false, SlotTarget::B, false, B, {{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}}, false, false, false},
        {"restaging the spent slot keeps its count", GrubEnv{{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "0"}},
         false, SlotTarget::Inactive, false, B, {{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "0"}}, false, false, false},
        {"restaging the armed slot with promote arms it again",
         GrubEnv{{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "0"}}, false, SlotTarget::B, true, B,
         {{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}}, false, false, true},
        {"spent trial re-armed by install", GrubEnv{{"vorlune_slot", "B"}, {"vorlune_try", "A"}, {"vorlune_try_left", "0"}},
         false, SlotTarget::Inactive, true, A,
         {{"vorlune_slot", "B"}, {"vorlune_try", "A"}, {"vorlune_try_left", "1"}}, false, false, true},
        {"empty good key counts as none", GrubEnv{{"vorlune_slot", ""}, {"other", "x"}}, false, SlotTarget::Inactive, false, A,
         {{"vorlune_slot", "A"}, {"other", "x"}}, false, true, false},
        {"lower-case good key", GrubEnv{{"vorlune_slot", "b"}}, false, SlotTarget::Inactive, false, A,
         {{"vorlune_slot", "B"}}, false, false, false},
        {"foreign keys kept", GrubEnv{{"vorlune_slot", "A"}, {"saved_entry", "0"}}, false, SlotTarget::Inactive, true, B,
         {{"saved_entry", "0"}, {"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}}, false, false, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Rows trace the rules. With no block and no legacy copy, the inactive target is A, A
        // becomes good and promote is dropped. A legacy copy is adopted as good A and the build
        // goes to B. An existing block wins over a legacy copy.
        SCOPED_TRACE(c.what);
        Boot b;
        if (c.env_before) {
            b.set_env(*c.env_before);
        }
        if (c.legacy) {
            b.legacy();
        }
        // Restaging the slot named in vorlune_try leaves the trial and its count as they were
        // unless promote is set, which resets the count to 1: try B with 0 left becomes 1.
        auto r = install_slot(b.req(c.target, c.promote));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->slot, c.staged);
        EXPECT_EQ(r->adopted_legacy, c.adopted);
        EXPECT_EQ(r->bootstrapped_good, c.bootstrapped);
        EXPECT_EQ(r->promoted, c.promoted);
        // Rows also show an empty vorlune_slot treated as absent (bootstrap A, foreign key kept)
        // and a lower-case b rewritten as B.
        EXPECT_EQ(b.read_env(), c.env_after);
        // slot_name gives the letter used as the directory name under vorlune.
        const std::string dir = b.boot + "/vorlune/" + std::string(slot_name(c.staged));
        EXPECT_EQ(r->kernel, dir + "/vmlinuz");
        EXPECT_EQ(r->initramfs, dir + "/initramfs.img");
        EXPECT_EQ(r->env, b.env());
        EXPECT_EQ(read_file(dir + "/vmlinuz"), "new kernel");
        EXPECT_EQ(read_file(dir + "/initramfs.img"), "new initramfs");
        // Staged kernels end with mode 0644.
        EXPECT_EQ(fs::status(dir + "/vmlinuz").permissions(), fs::perms(0644));
        // Neither the temporaries nor the incomplete marker remain once staging succeeds.
        EXPECT_FALSE(fs::exists(dir + "/vmlinuz.vltmp"));
        EXPECT_FALSE(fs::exists(dir + "/initramfs.vltmp"));
        EXPECT_FALSE(fs::exists(dir + "/incomplete"));
        auto state = read_state(b.boot);
        // The outer check is that the read succeeded, the inner that a block exists; the state
        // install reports must equal what a fresh read finds.
        ASSERT_TRUE(state && *state);
        EXPECT_EQ(r->state, **state);
        if (c.adopted) {
            // Adoption copies the legacy files into slot A without moving them.
            EXPECT_EQ(read_file(b.boot + "/vorlune/A/vmlinuz"), "legacy kernel");
            EXPECT_EQ(read_file(b.boot + "/vorlune/A/initramfs.img"), "legacy initramfs");
            EXPECT_EQ(read_file(b.boot + "/vorlune-vmlinuz"), "legacy kernel"); // left in place
        }
    }
}

// Naming the known-good slot as the explicit target is refused, whether that slot was good before
// or became good by adopting a legacy copy in the same call.
TEST(SlotStateMachine, StagingOverTheKnownGoodSlotIsRefused) {
    const std::string refusal =
        "slot A is the known-good slot; staging over it would leave no fallback (ADR 0009). "
        "Target the inactive slot, or `vorlune rollback` + re-point first.";
    struct Case {
        const char* what;
        bool good_a; // a block naming A good, and A's files staged
        bool legacy; // a single-slot copy to adopt
        bool promote, dry_run;
        std::string a_kernel; // slot A's kernel afterwards; empty: the tree is as before
    };
    // clang-format off
    const Case cases[] = {
        {"explicit A over good A", true, false, true, false, "old kernel "},
        {"explicit A after adopting a legacy copy: the adoption stays done", false, true, false, false,
         "legacy kernel"},
        {"dry run with a legacy copy and explicit A", false, true, false, true, ""},
    };
    // clang-format on
    for (const auto& c : cases) {
        // In the adoption case, the copy into A and the block naming A are written before the
        // refusal and stay, so A holds the legacy kernel; a dry run writes neither.
        SCOPED_TRACE(c.what);
        Boot b;
        if (c.good_a) {
            b.set_env({{"vorlune_slot", "A"}});
            b.stage_files(A);
        }
        if (c.legacy) {
            b.legacy();
        }
        // The tree is compared before and after, to show that a refused dry run changed nothing.
        const std::string before = b.tree();
        auto r = install_slot(b.req(SlotTarget::A, c.promote, c.dry_run));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), refusal);
        if (c.a_kernel.empty()) {
            EXPECT_EQ(b.tree(), before);
        } else {
            EXPECT_EQ(read_file(b.boot + "/vorlune/A/vmlinuz"), c.a_kernel);
            // The block still names only A good: no trial was armed before the refusal.
            EXPECT_EQ(b.read_env(), (GrubEnv{{"vorlune_slot", "A"}}));
        }
    }
}

// A dry run reports the slot, state and flags a real run would produce, yet the boot tree must
// stay identical.
TEST(SlotStateMachine, DryRunsWriteNothingAtAll) {
    struct Case {
        const char* what;
        std::optional<GrubEnv> env_before;
        bool legacy;
        SlotTarget target;
        bool promote;
        Slot staged;
        // AbState lists the good slot, the trial slot and the tries left: {A, B, 1} is good A with
        // one try of B.
        AbState state;
        bool adopted, bootstrapped, promoted;
    };
    // clang-format off
    const Case cases[] = {
        {"first install", std::nullopt, false, SlotTarget::Inactive, true, A, {A, std::nullopt, 0}, false, true, false},
        {"legacy copy: plans as if A were good", std::nullopt, true, SlotTarget::Inactive, false, B,
         {A, std::nullopt, 0}, true, false, false},
        {"legacy copy with promote", std::nullopt, true, SlotTarget::Inactive, true, B, {A, B, 1}, true, false, true},
        {"good only with promote", GrubEnv{{"vorlune_slot", "B"}}, false, SlotTarget::A, true, A, {B, A, 1}, false, false, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        // With a legacy copy, the plan treats A as already adopted and good, so the build goes to
        // B; with promote, it also plans the trial {A, B, 1}.
        SCOPED_TRACE(c.what);
        Boot b;
        if (c.env_before) {
            b.set_env(*c.env_before);
        }
        if (c.legacy) {
            b.legacy();
        }
        const std::string before = b.tree();
        auto req = b.req(c.target, c.promote, true);
        // The version tag must not produce a version file in a dry run either.
        req.version_tag = "v9";
        auto r = install_slot(req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->dry_run);
        EXPECT_EQ(r->slot, c.staged);
        EXPECT_EQ(r->state, c.state);
        EXPECT_EQ(r->adopted_legacy, c.adopted);
        EXPECT_EQ(r->bootstrapped_good, c.bootstrapped);
        EXPECT_EQ(r->promoted, c.promoted);
        EXPECT_EQ(b.tree(), before);
    }
    // promote and rollback dry runs leave the block byte for byte.
    Boot b;
    // A spent trial: promote plans to re-arm it with one try. Rollback is planned from the
    // unchanged block, not from promote's plan, and drops the trial.
    b.set_env({{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "0"}});
    b.stage_files(A);
    b.stage_files(B);
    const std::string before = b.tree();
    auto p = promote({.boot_dir = b.boot, .slot = B, .writes = vl::boot::Writes::Planned});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->state, (AbState{A, B, 1}));
    auto rb = rollback({.boot_dir = b.boot, .writes = vl::boot::Writes::Planned});
    ASSERT_TRUE(rb);
    EXPECT_EQ(rb->state, (AbState{A, std::nullopt, 0}));
    EXPECT_EQ(b.tree(), before);
}

TEST(SlotStateMachine, PromoteAndRollback) {
    {
        SCOPED_TRACE("good only -> trial armed; spent -> armed again; rollback -> good only");
        Boot b;
        b.set_env({{"vorlune_slot", "A"}, {"foreign", "kept"}});
        b.stage_files(A);
        b.stage_files(B);
        // Promote keeps the good slot, arms B with one try and preserves the foreign key.
        auto p = promote({.boot_dir = b.boot, .slot = B, .writes = vl::boot::Writes::Made});
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(p->state, (AbState{A, B, 1}));
        EXPECT_EQ(p->env, b.env());
        EXPECT_EQ(b.read_env(), (GrubEnv{{"foreign", "kept"},
                                         {"vorlune_slot", "A"},
                                         {"vorlune_try", "B"},
                                         {"vorlune_try_left", "1"}}));

        // set_env rewrites the block with a spent trial, so the next promote shows the count going
        // back to 1.
        b.set_env({{"vorlune_slot", "A"},
                   {"vorlune_try", "B"},
                   {"vorlune_try_left", "0"},
                   {"foreign", "kept"}});
        ASSERT_TRUE(promote({.boot_dir = b.boot, .slot = B, .writes = vl::boot::Writes::Made}));
        EXPECT_EQ(b.read_env().at("vorlune_try_left"), "1");

        // Rollback removes both trial keys and keeps the good slot and the foreign key.
        auto r = rollback({.boot_dir = b.boot, .writes = vl::boot::Writes::Made});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->state, (AbState{A, std::nullopt, 0}));
        EXPECT_EQ(b.read_env(), (GrubEnv{{"foreign", "kept"}, {"vorlune_slot", "A"}}));
    }
    {
        SCOPED_TRACE("rollback without a trial still rewrites the block");
        Boot b;
        fs::create_directories(b.boot + "/vorlune");
        // Rollback pads this short block back to 1024 bytes and keeps its good slot.
        write_file(b.env(), "# GRUB Environment Block\nvorlune_slot=B\n"); // short, unpadded
        auto r = rollback({.boot_dir = b.boot, .writes = vl::boot::Writes::Made});
        ASSERT_TRUE(r);
        EXPECT_EQ(read_file(b.env()).size(), 1024u);
        EXPECT_EQ(b.read_env(), (GrubEnv{{"vorlune_slot", "B"}}));
    }
    // Promote refuses when there is no block, when the slot lacks its kernel or initramfs, or when
    // the slot is already good; each refusal leaves the tree untouched.
    struct Refusal {
        const char* what;
        std::optional<GrubEnv> env;
        bool kernel_b, initramfs_b;
        std::string message;
    };
    // clang-format off
    const Refusal refusals[] = {
        {"no block", std::nullopt, true, true, "no vorlune.env — stage a slot first"},
        {"slot with only a kernel", GrubEnv{{"vorlune_slot", "A"}}, true, false, "slot B has no staged artifacts"},
        {"empty slot", GrubEnv{{"vorlune_slot", "A"}}, false, false, "slot B has no staged artifacts"},
        {"known-good slot, files present", GrubEnv{{"vorlune_slot", "B"}}, true, true, "slot B is already the known-good slot"},
    };
    // clang-format on
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.what);
        Boot b;
        if (c.env) {
            b.set_env(*c.env);
        }
        if (c.kernel_b) {
            // The slot files are written directly, so the no block case has B's files but no
            // vorlune.env.
            write_file(b.boot + "/vorlune/B/vmlinuz", "k");
        }
        if (c.initramfs_b) {
            write_file(b.boot + "/vorlune/B/initramfs.img", "i");
        }
        const std::string before = b.tree();
        auto r = promote({.boot_dir = b.boot, .slot = B, .writes = vl::boot::Writes::Made});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(b.tree(), before);
    }
    Boot none;
    // Rollback with no block is an error, unlike read_state, which reports an absent block as
    // success with no value.
    auto r = rollback({.boot_dir = none.boot, .writes = vl::boot::Writes::Made});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no vorlune.env — nothing to roll back");
}

// read_state parses slot letters in either case and the try count as an unsigned 32-bit decimal,
// reading a bad count as 0 rather than failing.
TEST(SlotState, ReadsTheBlockLeniently) {
    struct Case {
        GrubEnv env;
        AbState state;
    };
    // clang-format off
    const Case cases[] = {
        {{}, {}},                                                                     // keys absent
        {{{"vorlune_slot", "a"}, {"vorlune_try", "b"}, {"vorlune_try_left", "3"}}, {A, B, 3}}, // lower case
        {{{"vorlune_try", "B"}, {"vorlune_try_left", "x"}}, {std::nullopt, B, 0}},   // letters read as 0
        {{{"vorlune_try_left", "-1"}}, {std::nullopt, std::nullopt, 0}},              // minus sign
        {{{"vorlune_try_left", "4294967296"}}, {std::nullopt, std::nullopt, 0}},      // above 32 bits
        {{{"vorlune_try_left", "4294967295"}}, {std::nullopt, std::nullopt, 4294967295u}},
        {{{"vorlune_try_left", "+2"}}, {std::nullopt, std::nullopt, 2}},              // leading plus
        {{{"vorlune_try_left", ""}}, {std::nullopt, std::nullopt, 0}},                // empty
        {{{"vorlune_slot", ""}, {"vorlune_try", ""}}, {}},                            // empty letters
    };
    // clang-format on
    for (const auto& c : cases) {
        // A lone plus sign is accepted (+2 is 2). A minus sign, letters, empty text and
        // 4294967296, one past the 32-bit maximum 4294967295, all read as 0; empty slot letters
        // read as absent.
        Boot b;
        b.set_env(c.env);
        auto r = read_state(b.boot);
        ASSERT_TRUE(r) << r.error().message();
        // A present block always gives a value, even when it sets none of the keys.
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ(**r, c.state);
    }
    Boot absent;
    // No block at all is success with no value, not an error.
    auto r = read_state(absent.boot);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    // A directory at the block's name fails the regular-file check, the same as a FIFO would.
    fs::create_directories(absent.boot + "/vorlune/vorlune.env"); // a directory is not a block
    r = read_state(absent.boot);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "read " + absent.env() + ": not a regular file — refusing to read it");
}

// An unparseable slot letter in the block is an error for every call that reads the state, and
// none of those calls may change the tree.
TEST(SlotState, BadSlotLetterFailsEveryOperationThatReadsTheState) {
    struct Case {
        GrubEnv env;
        std::string message;
    };
    // clang-format off
    const Case cases[] = {
        {{{"vorlune_slot", "C"}}, "bad slot \"C\" (want A or B)"},
        {{{"vorlune_slot", "A"}, {"vorlune_try", "AB"}}, "bad slot \"AB\" (want A or B)"},
        {{{"vorlune_slot", "C"}, {"vorlune_try", "D"}}, "bad slot \"C\" (want A or B)"}, // good parsed first
    };
    // clang-format on
    for (const auto& c : cases) {
        Boot b;
        b.set_env(c.env);
        b.stage_files(A);
        b.stage_files(B);
        const std::string before = b.tree();
        // A generic lambda, since each operation returns a different result type; ASSERT_FALSE
        // returns only from the lambda, so the remaining operations still run.
        auto expect_bad = [&](const auto& r, const char* op) {
            ASSERT_FALSE(r) << op;
            EXPECT_EQ(r.error().message(), c.message) << op;
        };
        expect_bad(read_state(b.boot), "read_state");
        // install_slot must fail on the state before adopting, bootstrapping or staging anything.
        expect_bad(install_slot(b.req(SlotTarget::Inactive)), "install_slot");
        expect_bad(promote({.boot_dir = b.boot, .slot = B, .writes = vl::boot::Writes::Made}),
                   "promote");
        expect_bad(rollback({.boot_dir = b.boot, .writes = vl::boot::Writes::Made}), "rollback");
        expect_bad(list(b.boot), "list");
        EXPECT_EQ(b.tree(), before);
    }
}

} // namespace
