// The prompting container operations over piped standard input and a fake
// backend: every prompt is answered before any other check.
#include "keyfile/container.hpp"

#include <gtest/gtest.h>

#include "keyfile/fakes.hpp"
#include "support/support.hpp"

namespace vl::keyfile {
namespace {

using test::FakeBackend;
using test::StdinFeed;
using Slots = std::map<std::uint8_t, std::string>;

// A fake container whose slot 0 holds "daily". As the failing rows show, the fake refuses
// operations whose passphrase does not match the stored text.
FakeBackend with_daily() {
    FakeBackend b;
    b.slots = {{0, "daily"}};
    return b;
}

TEST(AddRecovery, AddsTheConfirmedPassphrase) {
    FakeBackend b = with_daily();
    // Lines are answered in order: existing passphrase, new recovery passphrase, its confirmation.
    // "left" is there to show that no fourth line is consumed.
    StdinFeed feed("daily\nrec\nrec\nleft\n");
    auto out = add_recovery_with_backend(b, "/k.luks", 1);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->slot, 1);
    EXPECT_EQ(out->path, "/k.luks");
    EXPECT_EQ(b.slots, (Slots{{0, "daily"}, {1, "rec"}}));
    EXPECT_EQ(feed.rest(), "left\n") << "exactly three lines read";
}

// Each row supplies at most the lines the prompts ask for, and the empty rest shows all were read
// before the failure. Slots stay as they were in every row.
TEST(AddRecovery, FailuresAfterAllPrompts) {
    struct Case {
        const char* what;
        std::string input;
        std::uint8_t slot;
        std::string expected;
    };
    // The rows fix the order of checks. Missing input ends prompting first, an empty recovery
    // passphrase is refused before slot 0 is, and the backend's own refusal comes last.
    const Case cases[] = {
        {"slot 0 is refused after both passphrases", "daily\nrec\nrec\n", 0,
         "slot 0 is reserved for the daily passphrase; pick 1-7"},
        {"empty recovery comes before the slot check", "daily\n\n\n", 0,
         "recovery passphrase must not be empty"},
        {"mismatch", "daily\nrec\nrex\n", 1, "passphrases do not match"},
        {"no existing passphrase", "", 1, "no passphrase on stdin (expected one for 'existing')"},
        {"no recovery passphrase", "daily\n", 1,
         "no passphrase on stdin (expected one for 'recovery')"},
        {"wrong existing passphrase", "nope\nrec\nrec\n", 1,
         "cryptsetup operation failed: add recovery slot 1: IO error occurred: Operation not "
         "permitted (os "
         "error 1)"},
    };
    for (const auto& c : cases) {
        FakeBackend b = with_daily();
        StdinFeed feed(c.input);
        auto out = add_recovery_with_backend(b, "/k.luks", c.slot);
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().message(), c.expected) << c.what;
        EXPECT_EQ(feed.rest(), "") << c.what;
        EXPECT_EQ(b.slots, (Slots{{0, "daily"}})) << c.what;
    }
}

// Only slot 0 is refused by the operation itself. Slot 9 reaches the fake, which accepts it, and
// the single recorded call shows nothing else touched the backend.
TEST(AddRecovery, NoUpperBoundIsCheckedHere) {
    FakeBackend b = with_daily();
    StdinFeed feed("daily\nrec\nrec\n");
    ASSERT_TRUE(add_recovery_with_backend(b, "/k.luks", 9));
    EXPECT_EQ(b.calls, std::vector<std::string>{"add 9"});
}

// All four blocks share one fake, so the first enrollment's slot 2 is still there for the rest.
TEST(EnrollAutomation, AlwaysSlotTwoAndNeverOverwrites) {
    FakeBackend b = with_daily();
    {
        StdinFeed feed("daily\nauto\nauto\n");
        auto out = enroll_automation_with_backend(b, "/k.luks");
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->slot, 2);
        EXPECT_EQ(render_text(*out), "added recovery key in slot 2 of /k.luks");
    }
    {
        StdinFeed feed("daily\nother\nother\n");
        // Slot 2 is taken now; the fake refuses with EPERM (os error 1) instead of replacing
        // "auto".
        auto again = enroll_automation_with_backend(b, "/k.luks");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message(),
                  "cryptsetup operation failed: add recovery slot 2: IO error "
                  "occurred: Operation not permitted (os error 1)");
    }
    EXPECT_EQ(b.slots, (Slots{{0, "daily"}, {2, "auto"}}));
    {
        // Empty answers are refused before the backend is reached.
        StdinFeed feed("daily\n\n\n");
        auto empty = enroll_automation_with_backend(b, "/k.luks");
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().message(), "recovery passphrase must not be empty");
    }
    {
        StdinFeed feed("");
        auto none = enroll_automation_with_backend(b, "/k.luks");
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(),
                  "no passphrase on stdin (expected one for 'existing (daily or recovery)')");
    }
}

// The change replaces slot 0's text in place, with no add or destroy recorded.
TEST(Passwd, ChangesTheSlotInPlace) {
    FakeBackend b = with_daily();
    StdinFeed feed("daily\nfresh\nfresh\n");
    auto out = passwd_with_backend(b, "/k.luks", 0);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->slot, 0);
    EXPECT_EQ(b.slots, (Slots{{0, "fresh"}}));
    EXPECT_EQ(b.calls, std::vector<std::string>{"change 0"});
}

TEST(Passwd, FailuresAfterAllPrompts) {
    struct Case {
        const char* what;
        std::string input;
        std::uint8_t slot;
        std::string expected;
    };
    // Slot 8 is refused only after prompting, and an empty new passphrase is reported ahead of it.
    // Slot 1 is not enrolled in the fake, so the backend refuses that change.
    const Case cases[] = {
        {"slot 8", "daily\nfresh\nfresh\n", 8, "slot must be 0-7"},
        {"empty comes before the slot check", "daily\n\n\n", 8, "new passphrase must not be empty"},
        {"mismatch", "daily\nfresh\nfrosh\n", 0, "passphrases do not match"},
        {"missing confirmation", "daily\nfresh\n", 0,
         "no passphrase on stdin (expected one for 'new (confirm)')"},
        {"existing passphrase does not open that slot", "daily\nfresh\nfresh\n", 1,
         "cryptsetup operation failed: change slot 1: IO error occurred: Operation not permitted "
         "(os error 1)"},
    };
    for (const auto& c : cases) {
        FakeBackend b = with_daily();
        StdinFeed feed(c.input);
        auto out = passwd_with_backend(b, "/k.luks", c.slot);
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().message(), c.expected) << c.what;
        EXPECT_EQ(feed.rest(), "") << c.what;
        EXPECT_EQ(b.slots, (Slots{{0, "daily"}})) << c.what;
    }
}

// The passphrase is asked for before anything is written: with no input the call fails and the
// file is never created.
TEST(CreateDefault, ReadsTheKeyfilePassphraseFirst) {
    test::TempDir dir;
    StdinFeed feed("");
    auto out = create_default((dir / "k.luks").string());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::Other);
    EXPECT_EQ(out.error().message(), "no passphrase on stdin (expected one for 'keyfile')");
    EXPECT_FALSE(std::filesystem::exists(dir / "k.luks"));
}

// An empty line also stops the call before the file exists.
TEST(CreateDefault, EmptyPassphraseCreatesNothing) {
    test::TempDir dir;
    StdinFeed feed("\n");
    auto out = create_default((dir / "k.luks").string());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "passphrase must not be empty");
    EXPECT_FALSE(std::filesystem::exists(dir / "k.luks"));
}

TEST(Rekey, PromptsInOrderAndChecksAfterwards) {
    test::TempDir dir;
    // Answers both prompts, then fails the first check (equal slots) before the header is read.
    StdinFeed feed("cur\nnew\nnew\nleft\n");
    // The path is missing on purpose, because reaching the header read would give a different
    // error. "left" shows that exactly three lines were read: current, new and confirm.
    auto out = rekey({.path = (dir / "missing.luks").string(), .retire = 1, .new_slot = 1},
                     vl::process::system_runner());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "new slot must differ from the slot being retired (rekey "
                                     "adds-then-wipes; use `passwd` to change a slot in place)");
    EXPECT_EQ(feed.rest(), "left\n");
}

// Only two lines are given, so the third prompt, the new secret's confirmation, hits end of input
// and its label appears in the message before the nonexistent path matters.
TEST(Rekey, PromptFailureNamesTheLabel) {
    StdinFeed feed("cur\nnew\n");
    auto out = rekey({.path = "/nonexistent/k.luks", .retire = 0, .new_slot = 2},
                     vl::process::system_runner());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "no passphrase on stdin (expected one for 'new secret (confirm)')");
}

} // namespace
} // namespace vl::keyfile
