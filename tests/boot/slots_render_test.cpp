// Slot listing, version tags and the text and JSON forms of the slot outcomes.
#include <gtest/gtest.h>

#include <filesystem>

#include "boot/grubenv.hpp"
#include "boot/slots.hpp"
#include "boot/slots_render.hpp"
#include "support/slot_fixture.hpp"
#include "support/support.hpp"
#include "util/output.hpp"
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

// Short names for the two slots, used throughout the checks below.
constexpr auto A = Slot::A;
constexpr auto B = Slot::B;

TEST(SlotVersion, TagIsWrittenListedTrimmedAndRemovedOnRestage) {
    Boot b;
    auto req = b.req(SlotTarget::Inactive);
    // Leading and trailing spaces let the test tell the stored tag from the listed one.
    req.version_tag = "  build 42 ";
    ASSERT_TRUE(install_slot(req));
    // The tag is stored verbatim with a newline added.
    EXPECT_EQ(read_file(b.boot + "/vorlune/A/version"), "  build 42 \n");
    auto l = list(b.boot);
    ASSERT_TRUE(l);
    // The listing trims surrounding whitespace.
    EXPECT_EQ(l->slots[0].version, "build 42");

    // Tabs and several trailing newlines are trimmed too.
    write_file(b.boot + "/vorlune/A/version", "\t tag \n\n\n");
    EXPECT_EQ(slot_info(b.boot, A, A, std::nullopt).version, "tag");
    write_file(b.boot + "/vorlune/A/version", "");
    // An empty file gives an empty string, distinct from nullopt.
    EXPECT_EQ(slot_info(b.boot, A, A, std::nullopt).version, "");
    write_file(b.boot + "/vorlune/A/version", "\xff\xfe");
    EXPECT_EQ(slot_info(b.boot, A, A, std::nullopt).version, std::nullopt); // not text

    b.set_env({}); // no good slot: restage A
    ASSERT_TRUE(install_slot(b.req(SlotTarget::A)));
    // The restage request carries no version tag, and the old version file is removed rather than
    // kept.
    EXPECT_FALSE(fs::exists(b.boot + "/vorlune/A/version"));
}

TEST(SlotList, WithoutABlock) {
    Boot b;
    auto l = list(b.boot);
    ASSERT_TRUE(l);
    // With no env file, a header line comes first, and empty slots show "-" for both size and
    // version.
    EXPECT_EQ(render_text(*l), "no vorlune.env — single-slot layout (not yet A/B)\n"
                               "slot A: empty  size=-  version=-\n"
                               "slot B: empty  size=-  version=-\n");
    // An empty slot's JSON has only slot, present and role; with no env, good and trial are null
    // and try_left is 0.
    EXPECT_EQ(to_json(*l).dump(),
              R"({"env_present":false,"state":{"good":null,"trial":null,"try_left":0},"slots":[)"
              R"({"slot":"A","present":false,"role":""},{"slot":"B","present":false,"role":""}]})");
}

TEST(SlotList, RolesSizesVersionsAndTrial) {
    Boot b;
    // B is the good slot and A is on trial with one attempt.
    b.set_env({{"vorlune_slot", "B"}, {"vorlune_try", "A"}, {"vorlune_try_left", "1"}});
    write_file(b.boot + "/vorlune/A/vmlinuz", std::string(1024 * 1024, 'k'));
    // The two files total 1048576 + 2097151 = 3145727 bytes, just under 3 MiB, and the listing
    // shows "2 MiB": the size is rounded down.
    write_file(b.boot + "/vorlune/A/initramfs.img", std::string(2 * 1024 * 1024 - 1, 'i'));
    write_file(b.boot + "/vorlune/A/version", "2026.12\n");
    // B has a kernel but no initramfs, so it counts as empty, yet its JSON still carries
    // kernel_bytes 1 and no initramfs_bytes.
    write_file(b.boot + "/vorlune/B/vmlinuz", "k"); // kernel only
    // An empty version file prints "version=" with nothing after it, while a missing file prints
    // "-".
    write_file(b.boot + "/vorlune/B/version", "");
    auto l = list(b.boot);
    ASSERT_TRUE(l);
    EXPECT_EQ(render_text(*l), "slot A: present [trial]  size=2 MiB  version=2026.12\n"
                               "slot B: empty [good]  size=-  version=\n"
                               "trial: slot A (1 attempt(s) left)\n");
    EXPECT_EQ(
        to_json(*l).dump(),
        R"({"env_present":true,"state":{"good":"B","trial":"A","try_left":1},"slots":[)"
        R"({"slot":"A","present":true,"kernel_bytes":1048576,"initramfs_bytes":2097151,"version":"2026.12","role":"trial"},)"
        R"({"slot":"B","present":false,"kernel_bytes":1,"version":"","role":"good"}]})");
    // The same slot as good and trial is shown as good.
    EXPECT_EQ(slot_info(b.boot, A, A, A).role, "good");
}

// A version file holds whatever was written into it: the listing shows its
// control characters as escapes; JSON keeps the text.
TEST(SlotList, VersionTextIsShownEscaped) {
    Boot b;
    write_file(b.boot + "/vorlune/A/vmlinuz", "k");
    write_file(b.boot + "/vorlune/A/initramfs.img", "i");
    write_file(b.boot + "/vorlune/A/version", "\x1b]0;owned\x07v1\x1b[2J\xC2\x9b\n");
    auto l = list(b.boot);
    ASSERT_TRUE(l);
    EXPECT_EQ(render_text(*l),
              "no vorlune.env — single-slot layout (not yet A/B)\n"
              "slot A: present  size=0 MiB  version=\\x1b]0;owned\\x07v1\\x1b[2J\\u{9b}\n"
              "slot B: empty  size=-  version=-\n");
    auto doc = vl::output::to_pretty_json(to_json(*l));
    ASSERT_TRUE(doc.has_value());
    // Parsing the pretty JSON back gives the raw version text unchanged, control bytes included.
    EXPECT_EQ(vl::Json::parse(*doc)["slots"][0]["version"], "\x1b]0;owned\x07v1\x1b[2J\xC2\x9b");
}

// Paths in the install outcome are the operator's text: shown escaped too.
TEST(SlotText, InstallOutcomePathsAreShownEscaped) {
    // bootstrapped_good makes the state line report a first install marked good.
    SlotInstallOutcome o;
    o.slot = A;
    o.kernel = "/boot/efi/vorlune/A/vmlinuz\x1b[2J";
    o.initramfs = "/boot/efi/vorlune/A/initramfs.img";
    // The trailing newline in the env path is shown as \x0a, so it cannot break the line.
    o.env = "/boot/efi/vorlune/vorlune.env\n";
    o.bootstrapped_good = true;
    o.dry_run = false;
    EXPECT_EQ(render_text(o), "vorlune slot install:\n"
                              "  kernel    -> /boot/efi/vorlune/A/vmlinuz\\x1b[2J\n"
                              "  initramfs -> /boot/efi/vorlune/A/initramfs.img\n"
                              "  grubenv   :  /boot/efi/vorlune/vorlune.env\\x0a\n"
                              "  state     :  slot A is the first install — marked good\n");
}

TEST(SlotText, InstallOutcomeStateLines) {
    // dry_run is not set here, yet the header says "(dry-run)": a default-built outcome renders as
    // a dry run.
    SlotInstallOutcome o;
    o.slot = B;
    o.kernel = "/e/vorlune/B/vmlinuz";
    o.initramfs = "/e/vorlune/B/initramfs.img";
    o.env = "/e/vorlune/vorlune.env";
    // Adoption adds a "migrated" line ahead of the kernel line, naming the good slot A.
    o.adopted_legacy = true;
    // No trial and not promoted gives the "staged only" line with the promote command for slot B.
    o.state = {A, std::nullopt, 0};
    EXPECT_EQ(render_text(o),
              "vorlune slot install (dry-run):\n"
              "  migrated  :  legacy single-slot copy adopted as slot A\n"
              "  kernel    -> /e/vorlune/B/vmlinuz\n"
              "  initramfs -> /e/vorlune/B/initramfs.img\n"
              "  grubenv   :  /e/vorlune/vorlune.env\n"
              "  state     :  staged only — promote with `vorlune-install vorlune promote B`\n");
    o.adopted_legacy = false;
    o.dry_run = false;
    o.promoted = true;
    // Promoted with trial B and good A gives the armed line that names A as the slot to revert to.
    o.state = {A, B, 1};
    EXPECT_EQ(render_text(o),
              "vorlune slot install:\n"
              "  kernel    -> /e/vorlune/B/vmlinuz\n"
              "  initramfs -> /e/vorlune/B/initramfs.img\n"
              "  grubenv   :  /e/vorlune/vorlune.env\n"
              "  state     :  trial armed — next boot tries slot B once, then reverts to A\n");
    o.promoted = false;
    // With promoted off and bootstrapped_good on, the first-install line is printed even though
    // the state holds a trial.
    o.bootstrapped_good = true;
    EXPECT_NE(render_text(o).find("  state     :  slot B is the first install — marked good\n"),
              std::string::npos);
    // The JSON carries every field, flags and state included, whatever the text shows.
    EXPECT_EQ(
        to_json(o).dump(),
        R"({"slot":"B","kernel":"/e/vorlune/B/vmlinuz","initramfs":"/e/vorlune/B/initramfs.img",)"
        R"("env":"/e/vorlune/vorlune.env","adopted_legacy":false,"bootstrapped_good":true,"promoted":false,)"
        R"("state":{"good":"A","trial":"B","try_left":1},"dry_run":false})");
}

TEST(SlotText, StateChangeOutcomeLines) {
    struct Case {
        StateChangeOutcome o;
        std::string text;
    };
    // Each case is built from state, env path and dry-run flag, in that order. A missing good slot
    // is printed as "?".
    const Case cases[] = {
        {{{A, std::nullopt, 0}, "/e", false}, "trial cleared: GRUB boots the known-good slot A\n"},
        {{{std::nullopt, std::nullopt, 0}, "/e", true},
         "trial cleared (dry-run): GRUB boots the known-good slot ?\n"},
        {{{A, B, 1}, "/e", true},
         "trial armed (dry-run): next boot tries slot B (1 attempt(s)), reverting to slot A on "
         "failure\n"},
        {{{std::nullopt, A, 3}, "/e", false},
         "trial armed: next boot tries slot A (3 attempt(s)), reverting to slot ? on failure\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_text(c.o), c.text);
    }
    // Only the third case is checked as JSON; its dry_run is true.
    EXPECT_EQ(to_json(cases[2].o).dump(),
              R"({"state":{"good":"A","trial":"B","try_left":1},"env":"/e","dry_run":true})");
}

TEST(SlotState, WriteStateNeedsTheDirectoryAndKeepsOtherKeys) {
    Boot b;
    // With no env file yet, write_state fails rather than creating one.
    auto r = write_state(b.boot, {A, std::nullopt, 0});
    ASSERT_FALSE(r);
    // The error names the env path and the OS error text with its number.
    EXPECT_EQ(r.error().message(), "open " + b.env() + ": No such file or directory (os error 2)");

    b.set_env({{"vorlune_try", "B"}, {"vorlune_try_left", "7"}, {"x", "y"}});
    // try_left 0 is still written when a trial slot is set, and the unrelated key "x" stays.
    ASSERT_TRUE(write_state(b.boot, {B, A, 0}));
    EXPECT_EQ(
        b.read_env(),
        (GrubEnv{
            {"vorlune_slot", "B"}, {"vorlune_try", "A"}, {"vorlune_try_left", "0"}, {"x", "y"}}));
    // With neither good nor trial slot, all three state keys are removed even though the count is
    // 5; only "x" remains.
    ASSERT_TRUE(write_state(b.boot, {std::nullopt, std::nullopt, 5}));
    EXPECT_EQ(b.read_env(), (GrubEnv{{"x", "y"}}));
}

} // namespace
