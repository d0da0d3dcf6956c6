// Key rotation against a fake backend (mapping = plain file), a fake
// cryptsetup that records argv and copies the staged key files it is handed,
// and staging directories of the test's own.
#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "keyfile/enroll.hpp"
#include "keyfile/enroll_fixture.hpp"
#include "keyfile/rotate.hpp"
#include "support/fake_runner.hpp"
#include "support/forked.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::keyfile {
namespace {

namespace fs = std::filesystem;

using test::args_of;
using test::FakeBackend;
using test::FakeBin;
using test::LogCapture;
using test::ScopedEnv;
using test::staged_files;
using test::StdinFeed;
using test::TempDir;
using Args = std::vector<std::string>;

// Copies the key files of every call (old.N, new.N) and their modes (mode.N).
constexpr const char* k_recorder = R"(
eval "last=\${$#}"
case "$1" in
  luksAddKey) /bin/cp "$4" "$d/old.$n"; /bin/cp "$last" "$d/new.$n"
              /usr/bin/stat -c %a "$4" "$last" | /usr/bin/tr '\n' ' ' > "$d/mode.$n" ;;
  luksRemoveKey) /bin/cp "$last" "$d/old.$n" ;;
esac
)";

// Bundles one rotation's surroundings: a temp dir, a fake cryptsetup directory, the fake backend,
// a container file and a mapping file whose first 32 bytes are the payload. Each test builds a
// fresh Lab, so recorded calls, staged files and slot answers never leak between cases.
struct Lab {
    TempDir tmp;
    FakeBin bin{tmp / "bin"};
    FakeBackend backend;
    std::string container = (tmp / "keyfile.luks").string();
    std::string mapping = (tmp / "mapping").string();
    // 96 filler bytes after the payload; the tests check that they survive the rewrite, which
    // proves only the 32 payload bytes are written.
    std::string tail = std::string(96, '\x5a');
    // Staging directories tried in order; the first is never created, so staged keys land in the
    // second, which is why the ordering test expects them under dirs[1].
    std::vector<std::string> dirs{(tmp / "run").string(), (tmp / "shm").string(),
                                  (tmp / "tmp").string()};
    // Appended after the recorder and before `exit 0` each time `rotate` rewrites the script, so
    // it may be added after construction but before `rotate`.
    std::string extra; // shell code run by the fake before it exits

    // Slot 0 opens with "kf-secret", the passphrase `rotate` passes by default, and `mapping_path`
    // makes opening the container expose the mapping file as its mapping.
    Lab() {
        test::write_file(container, "container");
        test::write_file(mapping, test::test_payload() + tail);
        // Only the second and third staging directories are created; the first stays missing on
        // purpose.
        fs::create_directories(dirs[1]);
        fs::create_directories(dirs[2]);
        backend.slots = {{0, "kf-secret"}};
        backend.mapping_path = mapping;
    }
    // Makes the fake fail (exit 2) on `verb` for `disk`.
    void fail_on(const std::string& verb, const std::string& disk) {
        // `$last` is set by the recorder's eval. The disk is `$9` for luksAddKey and `$5` for
        // luksRemoveKey, so checking both covers either verb. The disk text is spliced into the
        // shell unquoted, so callers must quote names with spaces or quotes. The stderr line and
        // exit 2 yield the " failed (exit 2): No key available" suffix that the expected messages
        // carry.
        extra += "if [ \"$1\" = " + verb + " ] && [ \"$last\" != \"\" ] && { [ \"$9\" = " + disk +
                 " ] || [ \"$5\" = " + disk +
                 " ]; }; then echo ' No key available ' >&2; exit 2; fi\n";
    }
    // Rewrites the fake cryptsetup on every call, puts only its directory on PATH and feeds an
    // empty stdin. It stores a fresh Changes in `changes`, so a test can read the dry-run plan
    // after the call returns.
    Result<RotateOutcome> rotate(const Args& disks, bool dry_run = false,
                                 std::string_view pass = "kf-secret") {
        bin.add_script("cryptsetup", std::string(k_recorder) + extra + "exit 0");
        ScopedEnv path("PATH", bin.path_only());
        StdinFeed feed("");
        changes.emplace(dry_run);
        return keyfile_rotate_with_backend(backend,
                                           {.path = container, .passphrase = pass, .disks = disks},
                                           dirs, changes->runner());
    }
    // Empty until the first `rotate`; each call replaces it.
    std::optional<test::Changes> changes;
    // The payload is the mapping's first 32 bytes, the only part a rotation rewrites.
    std::string payload() const { return test::read_file(mapping).substr(0, 32); }
    // Each call as "{verb} {disk}"; a removal of the new key (taking an
    // added slot back) ends in " (new key)".
    std::vector<std::string> verbs() const {
        // Call argv keep the program name at index 0, so the verb is c[1], the old key file of an
        // add is c[4] and its new key file is the last argument.
        std::vector<std::string> out;
        std::string new_file;
        for (const auto& c : bin.calls()) {
            // Remembers the most recent add's new key file, so a later removal given that same
            // file is recognised as taking the new key back.
            if (c[1] == "luksAddKey") {
                new_file = c.back();
            }
            std::string verb = c[1];
            if (c[1] != "luksClose") {
                // The disk sits at c[9] for luksAddKey and at c[5] for luksRemoveKey; luksClose
                // names the mapping, not a disk, so it gets no suffix.
                verb += " " + (c[1] == "luksAddKey" ? c[9] : c[5]);
            }
            // For example, the calls add d1, add d2, then remove d1 with the new file give
            // "luksRemoveKey /dev/d1 (new key)".
            if (c[1] == "luksRemoveKey" && c.back() == new_file) {
                verb += " (new key)";
            }
            out.push_back(verb);
        }
        return out;
    }
    // Every staging directory must hold no staged-key file after a rotation, whether it succeeded
    // or failed.
    void expect_nothing_staged() const {
        for (const auto& d : dirs) {
            EXPECT_EQ(staged_files(d), Args{}) << d;
        }
    }
};

// Every add precedes every removal, so at each moment each disk opens with either the old key or
// the new one. n disks make n adds, n removals and one luksClose: three disks give 7 calls.
TEST(Rotate, OneTwoThreeDisksInSafeOrder) {
    const std::vector<Args> sets = {
        {"/dev/d1"}, {"/dev/d1", "/dev/d2"}, {"/dev/d1", "/dev/d2", "/dev/d3"}};
    for (const auto& disks : sets) {
        Lab lab;
        auto out = lab.rotate(disks);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out,
                  (RotateOutcome{lab.container, static_cast<std::uint32_t>(disks.size()), false}));
        auto calls = lab.bin.calls();
        ASSERT_EQ(calls.size(), disks.size() * 2 + 1);
        // All adds share one pair of staged files, taken from the first call: the old key at
        // argv[4] and the new key last.
        const std::string old_file = calls[0][4];
        const std::string new_file = calls[0].back();
        EXPECT_TRUE(old_file.starts_with(lab.dirs[1] + "/vorlune-newkey-")) << "/run is missing";
        EXPECT_TRUE(new_file.starts_with(lab.dirs[1] + "/vorlune-newkey-"));
        EXPECT_NE(old_file, new_file);
        for (std::size_t i = 0; i < disks.size(); ++i) {
            EXPECT_EQ(args_of(calls[i]),
                      (Args{"luksAddKey", "--batch-mode", "--key-file", old_file, "--keyfile-size",
                            "32", "--new-keyfile-size", "32", disks[i], new_file}));
            EXPECT_EQ(args_of(calls[disks.size() + i]),
                      (Args{"luksRemoveKey", "--batch-mode", "--keyfile-size", "32", disks[i],
                            old_file}));
            EXPECT_EQ(test::read_file(lab.bin.dir() / ("old." + std::to_string(i))),
                      test::test_payload());
            // The recorder's stat output joined by spaces: both staged key files are readable by
            // their owner only.
            EXPECT_EQ(test::read_file(lab.bin.dir() / ("mode." + std::to_string(i))), "400 400 ");
        }
        const std::string new_key = test::read_file(lab.bin.dir() / "new.0");
        ASSERT_EQ(new_key.size(), 32u);
        // The new key staged for the disks must be exactly the 32 bytes that end up in the
        // container, or the disks would not open from it.
        EXPECT_EQ(lab.payload(), new_key) << "payload rewritten with the key the disks got";
        EXPECT_EQ(test::read_file(lab.mapping).substr(32), lab.tail) << "only 32 bytes rewritten";
        EXPECT_EQ(args_of(calls.back()), (Args{"luksClose", lab.backend.open_names.at(0)}));
        // Expected backend calls in order: one lookup per disk, one container open, then one slot
        // query per disk with the old key.
        Args looked_up;
        for (const auto& d : disks) {
            looked_up.push_back("disk " + d);
        }
        looked_up.push_back("open " + lab.backend.open_names.at(0));
        for (const auto& d : disks) {
            looked_up.push_back("slot-of " + d + " OLD-");
        }
        EXPECT_EQ(lab.backend.calls, looked_up)
            << "each disk is asked once, with the old key, where it holds it";
        // The mapping name carries 16 lowercase hex digits after a fixed prefix.
        EXPECT_TRUE(
            std::regex_match(lab.backend.open_names[0], std::regex("vorlune-enroll-[0-9a-f]{16}")));
        lab.expect_nothing_staged();
    }
}

TEST(Rotate, Rendering) {
    // One disk takes the singular form; 0 and 3 take the plural, and a dry run adds a suffix.
    EXPECT_EQ(render_text(RotateOutcome{"/k", 1, false}), "rotated /k (1 disk re-enrolled)");
    EXPECT_EQ(render_text(RotateOutcome{"/k", 3, false}), "rotated /k (3 disks re-enrolled)");
    EXPECT_EQ(render_text(RotateOutcome{"/k", 0, true}),
              "rotated /k (0 disks re-enrolled) (dry-run)");
    EXPECT_EQ(to_json(RotateOutcome{"/k", 2, true}).dump(),
              R"({"path":"/k","disks_reenrolled":2,"dry_run":true})");
}

TEST(Rotate, DryRunPlansAndTouchesNothing) {
    Lab lab;
    LogCapture log("vorlune=debug");
    auto out = lab.rotate({"/dev/d1", "/dev/d2"}, true);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, (RotateOutcome{lab.container, 2, false}));
    // The plan keeps the real order (all adds, the payload rewrite, then all removals) and shows
    // key placeholders rather than staged file paths.
    EXPECT_EQ(lab.changes->lines(),
              (Args{"cryptsetup luksAddKey /dev/d1 <new-key> --key-file <old-key>",
                    "cryptsetup luksAddKey /dev/d2 <new-key> --key-file <old-key>",
                    "overwrite " + lab.container + " payload with a fresh 32-byte key",
                    "cryptsetup luksRemoveKey /dev/d1 <old-key>",
                    "cryptsetup luksRemoveKey /dev/d2 <old-key>"}));
    // The rotation returns the plan instead of logging it; logging is left to the command layer.
    EXPECT_EQ(log.dry_run_lines(), Args{}) << "the command layer logs the plan";
    EXPECT_TRUE(lab.bin.calls().empty());
    // A dry run still checks every disk and the passphrase, but opens no mapping and runs no
    // cryptsetup.
    EXPECT_EQ(lab.backend.calls, (Args{"disk /dev/d1", "disk /dev/d2", "verify " + lab.container}))
        << "the disks and the passphrase are checked; nothing is opened";
    EXPECT_EQ(lab.payload(), test::test_payload());
}

TEST(Rotate, EarlyRefusals) {
    Lab lab;
    // With the container present, an empty disk list is refused.
    auto out = lab.rotate({}, false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "rotate needs at least one --disk to re-enroll");
    lab.container = (lab.tmp / "absent").string();
    // With the container absent and the disk list still empty, the missing container is reported
    // instead, so its existence is checked before the disk count, even in a dry run.
    out = lab.rotate({}, true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "keyfile container " + lab.container + " does not exist");
    // Neither refusal reaches the backend.
    EXPECT_TRUE(lab.backend.calls.empty());
}

// Each failure row: what ran, whether the payload changed, and that both
// staged files are gone. Before the payload changes, a failure takes the new
// key off every disk that got it; after, a failed removal names the disks that
// still accept the old key and the command that retires it there.
TEST(Rotate, FailureRows) {
    // Every row rotates these three disks; `fail_on` and `disk_slots` decide where the run breaks.
    const Args disks{"/dev/d1", "/dev/d2", "/dev/d3"};
    using Answer = FakeBackend::SlotAnswer;
    struct Case {
        const char* what;
        std::function<void(Lab&)> arrange;
        std::string message; // {m} mapping, {c} container, {old} and {new} the staged keys
        Args ran;
        bool payload_new;
    };
    // The suffix produced by the fake's stderr line and exit 2 from `fail_on`.
    const std::string no_key = " failed (exit 2): No key available";
    const std::string add = "cryptsetup luksAddKey --batch-mode --key-file {old} --keyfile-size 32 "
                            "--new-keyfile-size 32 ";
    const std::string remove = "cryptsetup luksRemoveKey --batch-mode --keyfile-size 32 ";
    const Args all_added{"luksAddKey /dev/d1", "luksAddKey /dev/d2", "luksAddKey /dev/d3"};
    // Joins two verb lists, so the rows that add to all three disks can share one prefix.
    auto then = [](Args a, const Args& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Case cases[] = {
        {"wrong container passphrase: nothing opened, nothing closed",
         [](Lab& l) {
             // The container's only slot wants another passphrase, so opening fails: no cryptsetup
             // call runs, not even luksClose.
             l.backend.slots = {{0, "other"}};
         },
         "open keyfile {c}: cryptsetup operation failed: activate: IO error occurred: Operation "
         "not permitted (os error 1)",
         {},
         false},
        {"no staging directory at all",
         [](Lab& l) { l.dirs = {(l.tmp / "none").string()}; },
         "no writable tmpfs dir (/run, /dev/shm, /tmp) for the new key",
         {},
         false},
        {"mapping cannot be opened to read",
         [](Lab& l) { fs::remove(l.mapping); },
         "open {m} to read payload: No such file or directory (os error 2)",
         {"luksClose"},
         false},
        {"mapping too short to hold a payload",
         [](Lab& l) { test::write_file(l.mapping, "short"); },
         "read payload from {m}: failed to fill whole buffer",
         {"luksClose"},
         false},
        {"a disk the current key does not open is refused before any change",
         [](Lab& l) { l.backend.disk_slots["/dev/d2"] = {Answer(std::nullopt)}; },
         "check /dev/d2: no key slot of it opens with the current key of {c}",
         {"luksClose"},
         false},
        {"a disk that cannot be checked is refused before any change",
         [](Lab& l) {
             // The slot lookup for d3 answers with an error, so the pre-check refuses before
             // anything is added.
             l.backend.disk_slots["/dev/d3"] = {
                 std::unexpected(Error::cryptsetup("load: /dev/d3 is not a LUKS device"))};
         },
         "check /dev/d3: cryptsetup operation failed: load: /dev/d3 is not a LUKS device",
         {"luksClose"},
         false},
        {"add phase fails at the first disk: nothing to take back",
         [](Lab& l) { l.fail_on("luksAddKey", "/dev/d1"); },
         add + "/dev/d1 {new}" + no_key,
         {"luksAddKey /dev/d1", "luksClose"},
         false},
        {"add phase fails at the second disk: the first gives the new key back",
         [](Lab& l) { l.fail_on("luksAddKey", "/dev/d2"); },
         add + "/dev/d2 {new}" + no_key +
             "; the new key was taken off /dev/d1 again, so no disk changed",
         {"luksAddKey /dev/d1", "luksAddKey /dev/d2", "luksRemoveKey /dev/d1 (new key)",
          "luksClose"},
         false},
        {"taking the new key back fails on one disk: its slot is named",
         [](Lab& l) {
             l.fail_on("luksAddKey", "/dev/d3");
             l.fail_on("luksRemoveKey", "/dev/d2");
             // d2's slot lookups are answered in turn: 1 when the old key is checked, then 5, the
             // slot that the message names for the leftover new key.
             l.backend.disk_slots["/dev/d2"] = {Answer(std::uint8_t{1}), Answer(std::uint8_t{5})};
         },
         add + "/dev/d3 {new}" + no_key +
             "; the new key was taken off /dev/d1 again; /dev/d2 keeps the discarded new key in "
             "key slot 5 (retire it with `cryptsetup luksKillSlot --batch-mode /dev/d2 5`; taking "
             "it off failed: " +
             remove + "/dev/d2 {new}" + no_key + ")",
         {"luksAddKey /dev/d1", "luksAddKey /dev/d2", "luksAddKey /dev/d3",
          "luksRemoveKey /dev/d1 (new key)", "luksRemoveKey /dev/d2 (new key)", "luksClose"},
         false},
        {"payload rewrite cannot open the mapping: every disk gives the new key back",
         [](Lab& l) { l.extra += "[ \"$9\" = /dev/d3 ] && /bin/rm -f " + l.mapping + "\n"; },
         "open {m} for payload rewrite: No such file or directory (os error 2); the new key was "
         "taken off /dev/d1, /dev/d2 and /dev/d3 again, so no disk changed",
         then(all_added, {"luksRemoveKey /dev/d1 (new key)", "luksRemoveKey /dev/d2 (new key)",
                          "luksRemoveKey /dev/d3 (new key)", "luksClose"}),
         false},
        {"remove phase fails at the second disk: the third is still done, the second named",
         [](Lab& l) {
             l.fail_on("luksRemoveKey", "/dev/d2");
             // The one answer, slot 4, is the slot named in the luksKillSlot command for d2.
             l.backend.disk_slots["/dev/d2"] = {Answer(std::uint8_t{4})};
         },
         "the new key is in {c} and opens every disk, but removing the old key failed on /dev/d2 "
         "(" +
             remove + "/dev/d2 {old}" + no_key +
             "): /dev/d2 still accepts the old key; retire it with `cryptsetup luksKillSlot "
             "--batch-mode /dev/d2 4`",
         then(all_added, {"luksRemoveKey /dev/d1", "luksRemoveKey /dev/d2", "luksRemoveKey /dev/d3",
                          "luksClose"}),
         true},
        {"remove phase fails on two disks; the slot the disk tells now wins",
         [](Lab& l) {
             // d3's second lookup fails, yet the expected commands still name slot 0 for d1 and
             // slot 2 for d3.
             l.fail_on("luksRemoveKey", "/dev/d1");
             l.fail_on("luksRemoveKey", "/dev/d3");
             l.backend.disk_slots["/dev/d1"] = {Answer(std::uint8_t{0})};
             l.backend.disk_slots["/dev/d3"] = {
                 Answer(std::uint8_t{2}), std::unexpected(Error::cryptsetup("check key: gone"))};
         },
         "the new key is in {c} and opens every disk, but removing the old key failed on /dev/d1 "
         "(" +
             remove + "/dev/d1 {old}" + no_key + ") and /dev/d3 (" + remove + "/dev/d3 {old}" +
             no_key +
             "): /dev/d1 and /dev/d3 still accept the old key; retire it with `cryptsetup "
             "luksKillSlot --batch-mode /dev/d1 0` and `cryptsetup luksKillSlot --batch-mode "
             "/dev/d3 2`",
         then(all_added, {"luksRemoveKey /dev/d1", "luksRemoveKey /dev/d2", "luksRemoveKey /dev/d3",
                          "luksClose"}),
         true},
    };
    // Each row gets a fresh Lab; its arrangement runs before the rotation, so `extra` and
    // `disk_slots` are in place when the fake script is written.
    for (const auto& c : cases) {
        Lab lab;
        c.arrange(lab);
        auto out = lab.rotate(disks);
        ASSERT_FALSE(out) << c.what;
        std::string expected = c.message;
        auto fill = [&](const std::string& key, const std::string& value) {
            // Replaces every occurrence, because one message can name the same staged file more
            // than once.
            for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key)) {
                expected.replace(at, key.size(), value);
            }
        };
        fill("{m}", lab.mapping);
        fill("{c}", lab.container);
        auto calls = lab.bin.calls();
        // Staged file paths are known only when an add ran; rows that stop earlier carry no {old}
        // or {new}.
        if (!calls.empty() && calls[0][1] == "luksAddKey") {
            fill("{old}", calls[0][4]);
            fill("{new}", calls[0].back());
        }
        EXPECT_EQ(out.error().message(), expected) << c.what;
        EXPECT_EQ(lab.verbs(), c.ran) << c.what;
        // Skipped when a row deleted the mapping or cut it below 32 bytes, since no payload can be
        // read then.
        if (fs::exists(lab.mapping) && test::read_file(lab.mapping).size() >= 32) {
            EXPECT_EQ(lab.payload() != test::test_payload(), c.payload_new) << c.what;
        }
        lab.expect_nothing_staged();
    }
}

// A removal that reports a failure although the disk no longer opens with the
// old key has retired it all the same: the rotation succeeds with a warning.
TEST(Rotate, FailedRemovalOfAKeyThatIsGoneIsNoFailure) {
    // d1 answers slot 1 at the check and nothing after its removal failed. The old key is
    // therefore gone, so the rotation succeeds and logs exactly one warning.
    Lab lab;
    LogCapture log("vorlune=warn");
    lab.fail_on("luksRemoveKey", "/dev/d1");
    lab.backend.disk_slots["/dev/d1"] = {FakeBackend::SlotAnswer(std::uint8_t{1}),
                                         FakeBackend::SlotAnswer(std::nullopt)};
    auto out = lab.rotate({"/dev/d1", "/dev/d2"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(lab.verbs(), (Args{"luksAddKey /dev/d1", "luksAddKey /dev/d2",
                                 "luksRemoveKey /dev/d1", "luksRemoveKey /dev/d2", "luksClose"}));
    const auto warned = log.at(log::Level::Warn);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].find("/dev/d1 no longer opens with the old key although removing it "
                               "failed: cryptsetup luksRemoveKey") != std::string::npos)
        << warned[0];
}

// The command that retires a slot is one a shell runs as shown, whatever the disk is called.
TEST(Rotate, RetiringCommandQuotesOddDiskNames) {
    Lab lab;
    // A space and an apostrophe: the retiring command must wrap the name in single quotes and
    // write the apostrophe as '\''.
    const std::string odd = "/dev/disk/by-id/it's here";
    // Double-quoted here because `fail_on` splices the disk into the shell test unquoted.
    lab.fail_on("luksRemoveKey", "\"" + odd + "\"");
    auto out = lab.rotate({odd});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message().ends_with(
        "retire it with `cryptsetup luksKillSlot --batch-mode '/dev/disk/by-id/it'\\''s here' 1`"))
        << out.error().message();
}

// A signal before the payload changes: the running cryptsetup gets it too,
// the new key is taken off every disk that may have it, and the process ends
// with the signal only after that, the staged keys deleted and the mapping
// closed. A signal once the payload changed: the removals all run to their
// end, undisturbed, and only then does the process end. Either way the error
// or outcome is there to be shown first (the command layer shows it).
TEST(Rotate, SignalEndsTheProcessOnlyAfterCleanUp) {
    struct Case {
        const char* what;
        // {sig} becomes the signal's number before the script is written.
        std::string fake; // shell code for the call where the signal comes; {sig} its number
        // Only the first case blocks in the fake (it marks "blocked", then sleeps 60 seconds) and
        // needs the test to send the signal; the others signal their parent themselves.
        bool test_sends;  // the test sends the signal once the fake marked "blocked"
        Args ran;
        bool payload_new;
        std::string returned; // {sig} the signal's name, {new} the staged new key
    };
    // Shell conditions picking out d2's add and d1's removal, using the argv positions that
    // `fail_on` relies on.
    const std::string add_d2 = "[ \"$1\" = luksAddKey ] && [ \"$9\" = /dev/d2 ]";
    const std::string remove_d1 = "[ \"$1\" = luksRemoveKey ] && [ \"$5\" = /dev/d1 ]";
    const Case cases[] = {
        {"while a key is added: the program ends, both disks give the new key back",
         "if " + add_d2 + "; then : > \"$d/blocked\"; exec /bin/sleep 60; fi\n",
         true,
         {"luksAddKey /dev/d1", "luksAddKey /dev/d2", "luksRemoveKey /dev/d1 (new key)",
          "luksRemoveKey /dev/d2 (new key)", "luksClose"},
         false,
         "cryptsetup luksAddKey --batch-mode --key-file {old} --keyfile-size 32 "
         "--new-keyfile-size 32 /dev/d2 {new} ended by {sig}; the new key was taken off /dev/d1 "
         "and /dev/d2 again, so no disk changed"},
        {"after the last key was added: every disk gives the new key back",
         "if " + add_d2 + "; then trap '' INT TERM HUP; kill -{sig} $PPID; exit 0; fi\n",
         false,
         {"luksAddKey /dev/d1", "luksAddKey /dev/d2", "luksRemoveKey /dev/d1 (new key)",
          "luksRemoveKey /dev/d2 (new key)", "luksClose"},
         false,
         "interrupted by {sig}; the new key was taken off /dev/d1 and /dev/d2 again, so no disk "
         "changed"},
        {"while the old key is removed: no removal is stopped or skipped",
         "if " + remove_d1 +
             "; then trap ': > \"$d/signalled\"' INT TERM HUP; kill -{sig} $PPID; /bin/sleep 0.3; "
             "exit 0; fi\n",
         false,
         {"luksAddKey /dev/d1", "luksAddKey /dev/d2", "luksRemoveKey /dev/d1",
          "luksRemoveKey /dev/d2", "luksClose"},
         true,
         "ok"},
    };
    // Three signals times three cases give nine forked runs.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        for (const auto& c : cases) {
            Lab lab;
            lab.extra = c.fake;
            for (auto at = lab.extra.find("{sig}"); at != std::string::npos;
                 at = lab.extra.find("{sig}")) {
                lab.extra.replace(at, 5, std::to_string(sig));
            }
            // The rotation runs in a child inside a DeferTermination scope. The result is written
            // to a file before the scope ends, so the child can still die by the signal while its
            // message stays readable.
            test::Forked child([&] {
                // The command layer's scope: the outcome can be shown before the end.
                signals::DeferTermination shown_first;
                auto out = lab.rotate({"/dev/d1", "/dev/d2"});
                test::write_file(lab.tmp / "returned", out ? "ok" : out.error().message());
            });
            if (c.test_sends) {
                ASSERT_TRUE(test::wait_for_file(lab.bin.dir() / "blocked")) << c.what;
                ::kill(child.pid(), sig);
            }
            int status = child.wait();
            // The child must end by the signal itself, not by returning normally, in every case,
            // including the one that returns "ok".
            ASSERT_TRUE(WIFSIGNALED(status)) << sig << " " << c.what;
            EXPECT_EQ(WTERMSIG(status), sig);
            EXPECT_EQ(lab.verbs(), c.ran) << sig << " " << c.what;
            EXPECT_EQ(lab.payload() != test::test_payload(), c.payload_new) << c.what;
            // The third case's fake creates "signalled" only if the signal reaches it during its
            // 0.3 second sleep; the file must never appear.
            EXPECT_FALSE(fs::exists(lab.bin.dir() / "signalled"))
                << c.what << ": the signal reached a removal";
            std::string expected = c.returned;
            auto calls = lab.bin.calls();
            // Replaces only the first occurrence of each key, which is enough because each
            // expected text holds at most one of each.
            for (auto [key, value] :
                 {std::pair<std::string, std::string>{"{sig}", signals::name(sig)},
                  {"{old}", calls.at(0).at(4)},
                  {"{new}", calls.at(0).back()}}) {
                if (auto at = expected.find(key); at != std::string::npos) {
                    expected.replace(at, key.size(), value);
                }
            }
            EXPECT_EQ(test::read_file(lab.tmp / "returned"), expected) << sig << " " << c.what;
            lab.expect_nothing_staged();
        }
    }
}

TEST(Rotate, KeysNeverInArgvOrLog) {
    Lab lab;
    LogCapture log("vorlune=debug");
    ASSERT_TRUE(lab.rotate({"/dev/d1", "/dev/d2"}));
    const std::string new_key = test::read_file(lab.bin.dir() / "new.0");
    // Hex text of a byte string, used to look for the first 16 hex digits (8 bytes) of each key in
    // the log.
    auto hex = [](const std::string& s) {
        return text::hex_lower(
            std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    // No argv may carry the passphrase, the old payload's marker text or the raw new key; keys
    // travel only through staged files.
    for (const auto& call : lab.bin.calls()) {
        for (const auto& a : call) {
            EXPECT_EQ(a.find("kf-secret"), std::string::npos) << a;
            EXPECT_EQ(a.find("OLD-PAYLOAD"), std::string::npos) << a;
            EXPECT_EQ(a.find(new_key), std::string::npos);
        }
    }
    // The log must not be empty, or the absence checks below would pass trivially.
    EXPECT_FALSE(log.lines.empty());
    EXPECT_EQ(log.all().find("kf-secret"), std::string::npos);
    EXPECT_EQ(log.all().find("OLD-PAYLOAD"), std::string::npos);
    EXPECT_EQ(log.all().find(new_key), std::string::npos);
    EXPECT_EQ(log.all().find(hex(new_key).substr(0, 16)), std::string::npos);
    EXPECT_EQ(log.all().find(hex(test::test_payload()).substr(0, 16)), std::string::npos);
}

} // namespace
} // namespace vl::keyfile
