// Key rotation against a fake backend whose data disks hold keys in memory
// and whose container payload is a plain file, with an intent-record
// directory of the test's own.
#include <gtest/gtest.h>

#include "keyfile/enroll_fixture.hpp"
#include "keyfile/intent.hpp"
#include "keyfile/rotate.hpp"
#include "support/fake_runner.hpp"
#include "support/forked.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::keyfile {
namespace {

namespace fs = std::filesystem;

using test::FakeBackend;
using test::LogCapture;
using test::TempDir;
using Args = std::vector<std::string>;
using Keys = std::map<std::uint8_t, std::string>;

struct Lab {
    TempDir tmp;
    FakeBackend backend;
    std::string container = (tmp / "keyfile.luks").string();
    std::string mapping = (tmp / "payload").string();
    std::string state = (tmp / "state").string();
    std::vector<std::string> scanned; // the machine's LUKS devices

    Lab() {
        test::write_file(container, "container");
        test::write_file(mapping, test::test_payload() + std::string(96, 'Z'));
        backend.slots = {{0, "kf-secret"}};
        backend.mapping_path = mapping;
        for (const char* d : {"/dev/d1", "/dev/d2", "/dev/d3"}) {
            backend.disk_keys[d] = {{0, test::test_payload()}};
        }
    }
    std::optional<test::Changes> changes;
    Result<RotateOutcome> rotate(const Args& disks, bool dry_run = false,
                                 std::string_view pass = "kf-secret") {
        changes.emplace(dry_run);
        return keyfile_rotate_with_backend(
            backend, {.path = container, .passphrase = pass, .disks = disks},
            {.state_dir = state, .luks_devices = scanned}, changes->runner());
    }
    std::string payload() const { return test::read_file(mapping).substr(0, 32); }
    bool record() const { return fs::exists(fs::path(state) / "key-intent"); }
    // The calls that change something.
    Args changes_made() const {
        Args out;
        for (const auto& c : backend.calls) {
            if (c.starts_with("add-key") || c.starts_with("write-payload") ||
                c.starts_with("destroy")) {
                out.push_back(c);
            }
        }
        return out;
    }
};

TEST(Rotate, OneTwoThreeDisksInSafeOrder) {
    const std::vector<Args> sets = {
        {"/dev/d1"}, {"/dev/d1", "/dev/d2"}, {"/dev/d1", "/dev/d2", "/dev/d3"}};
    for (const auto& disks : sets) {
        Lab lab;
        lab.scanned = disks;
        bool recorded_first = true;
        lab.backend.before_add = [&](const std::string&) { recorded_first &= lab.record(); };
        auto out = lab.rotate(disks);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(*out,
                  (RotateOutcome{lab.container, static_cast<std::uint32_t>(disks.size()), false}));
        Args want;
        for (const auto& d : disks) {
            want.push_back("add-key " + d);
        }
        want.push_back("write-payload");
        for (const auto& d : disks) {
            want.push_back("destroy " + d + " 0");
        }
        EXPECT_EQ(lab.changes_made(), want);
        EXPECT_TRUE(recorded_first) << "the intent record is written before the first change";
        EXPECT_FALSE(lab.record()) << "and removed after the last";
        const std::string fresh = lab.payload();
        EXPECT_NE(fresh, test::test_payload());
        for (const auto& d : disks) {
            EXPECT_EQ(lab.backend.disk_keys[d], (Keys{{1, fresh}})) << d;
        }
    }
}

TEST(Rotate, Rendering) {
    EXPECT_EQ(render_text(RotateOutcome{"/k", 1, false}), "rotated /k (1 disk re-enrolled)");
    EXPECT_EQ(render_text(RotateOutcome{"/k", 3, false}), "rotated /k (3 disks re-enrolled)");
    EXPECT_EQ(render_text(RotateOutcome{"/k", 0, true}),
              "rotated /k (0 disks re-enrolled) (dry-run)");
    EXPECT_EQ(to_json(RotateOutcome{"/k", 2, true}).dump(),
              R"({"path":"/k","disks_reenrolled":2,"dry_run":true})");
}

TEST(Rotate, DryRunChecksEveryKeyAndChangesNothing) {
    Lab lab;
    auto out = lab.rotate({"/dev/d1", "/dev/d2"}, true);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(lab.changes->lines(),
              (Args{"add the new key to /dev/d1 (authorised by the current key)",
                    "add the new key to /dev/d2 (authorised by the current key)",
                    "overwrite " + lab.container + " payload with a fresh 32-byte key",
                    "remove the current key (key slot 0) from /dev/d1",
                    "remove the current key (key slot 0) from /dev/d2"}));
    EXPECT_EQ(lab.changes_made(), Args{});
    EXPECT_NE(std::find(lab.backend.calls.begin(), lab.backend.calls.end(), "read-payload"),
              lab.backend.calls.end());
    EXPECT_NE(std::find(lab.backend.calls.begin(), lab.backend.calls.end(), "slot-of /dev/d2"),
              lab.backend.calls.end());
    EXPECT_EQ(lab.payload(), test::test_payload());
    EXPECT_FALSE(lab.record());
    // A disk the current key does not open fails the dry run as the real run.
    lab.backend.disk_keys["/dev/d2"] = {{0, "another key"}};
    for (bool dry : {true, false}) {
        out = lab.rotate({"/dev/d1", "/dev/d2"}, dry);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(), "check /dev/d2: no key slot of it opens with the current "
                                         "key of " +
                                             lab.container);
    }
    EXPECT_EQ(lab.changes_made(), Args{});
}

TEST(Rotate, EarlyRefusals) {
    Lab lab;
    auto out = lab.rotate({}, false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "rotate needs at least one --disk to re-enroll");
    lab.container = (lab.tmp / "absent").string();
    out = lab.rotate({}, true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "keyfile container " + lab.container + " does not exist");
    EXPECT_TRUE(lab.backend.calls.empty());
    Lab wrong;
    out = wrong.rotate({"/dev/d1"}, true, "nope");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "open keyfile " + wrong.container +
                  ": cryptsetup operation failed: activate: IO error occurred: Operation not "
                  "permitted (os error 1)");
}

// A LUKS device that is not named but opens with the current key would be
// left opening from nothing the container holds: refused, dry run or not,
// before any change.
TEST(Rotate, RefusesAnUnnamedDeviceTheKeyOpens) {
    struct Case {
        const char* what;
        Args scanned;
        std::map<std::string, Keys> more;
        std::string message; // empty: accepted
    };
    const Case cases[] = {
        {"one unnamed device with the key",
         {"/dev/d1", "/dev/d3"},
         {},
         "also enrolled with this key: /dev/d3; name it with --disk"},
        {"two",
         {"/dev/d3", "/dev/d1", "/dev/d4"},
         {{"/dev/d4", {{2, test::test_payload()}}}},
         "also enrolled with this key: /dev/d3 and /dev/d4; name them with --disk"},
        {"an unnamed device with other keys only",
         {"/dev/d1", "/dev/d5"},
         {{"/dev/d5", {{0, "other"}}}},
         ""},
        {"only named devices", {"/dev/d1"}, {}, ""},
    };
    for (const auto& c : cases) {
        for (bool dry : {true, false}) {
            Lab lab;
            lab.scanned = c.scanned;
            for (const auto& [d, keys] : c.more) {
                lab.backend.disk_keys[d] = keys;
            }
            auto out = lab.rotate({"/dev/d1"}, dry);
            if (c.message.empty()) {
                EXPECT_TRUE(out) << c.what << ": " << out.error().message();
                continue;
            }
            ASSERT_FALSE(out) << c.what;
            EXPECT_EQ(out.error().message(), c.message) << c.what;
            EXPECT_EQ(lab.changes_made(), Args{}) << c.what;
            EXPECT_EQ(lab.payload(), test::test_payload());
            EXPECT_FALSE(lab.record());
        }
    }
}

TEST(Rotate, FailedAddTakesTheNewKeyBack) {
    Lab lab;
    lab.backend.fail_add_on.emplace("/dev/d3",
                                    Error::cryptsetup("add key to /dev/d3: no free slot"));
    auto out = lab.rotate({"/dev/d1", "/dev/d2", "/dev/d3"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "cryptsetup operation failed: add key to /dev/d3: no free slot; the new key was "
              "taken off /dev/d1 and /dev/d2 again, so no disk changed");
    for (const char* d : {"/dev/d1", "/dev/d2", "/dev/d3"}) {
        EXPECT_EQ(lab.backend.disk_keys[d], (Keys{{0, test::test_payload()}})) << d;
    }
    EXPECT_EQ(lab.payload(), test::test_payload());
    EXPECT_FALSE(lab.record());
}

// A removal that fails leaves the record: the next rotation retires the old
// key there first, then rotates.
TEST(Rotate, FailedRemovalIsFinishedByTheNextRun) {
    Lab lab;
    lab.backend.fail_destroy_on.emplace("/dev/d2", Error::cryptsetup("destroy slot 0: busy"));
    auto out = lab.rotate({"/dev/d1", "/dev/d2"});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "the new key is in " + lab.container +
                  " and opens every disk, but removing the old key failed on /dev/d2 "
                  "(cryptsetup operation failed: destroy slot 0: busy); the next `keyfile rotate` "
                  "of " +
                  lab.container + " retires it");
    EXPECT_TRUE(lab.record());
    EXPECT_EQ(lab.backend.disk_keys["/dev/d2"].size(), 2u);
    lab.backend.fail_destroy_on.clear();
    LogCapture log("vorlune=info");
    out = lab.rotate({"/dev/d1", "/dev/d2"});
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_NE(log.all().find("the interrupted rotation of " + lab.container + " left: "),
              std::string::npos)
        << log.all();
    EXPECT_NE(log.all().find("removed key slot 0 of /dev/d2 (the old key)"), std::string::npos)
        << log.all();
    EXPECT_FALSE(lab.record());
    for (const char* d : {"/dev/d1", "/dev/d2"}) {
        EXPECT_EQ(lab.backend.disk_keys[d].size(), 1u) << d;
        EXPECT_EQ(lab.backend.disk_keys[d].begin()->second, lab.payload()) << d;
    }
}

// What a killed rotation left, by where it stopped, and what the next run
// makes of it: only the container's key stays on every disk.
TEST(Rotate, HealFinishesOrUndoesByWhatTheContainerHolds) {
    const std::string old_key = test::test_payload();
    const std::string new_key(32, 'N');
    struct Case {
        const char* what;
        Keys d1, d2;
        std::string payload;
        Args lines;
        Keys want; // on both disks afterwards
    };
    const Case cases[] = {
        {"killed after the first add",
         {{0, old_key}, {1, new_key}},
         {{0, old_key}},
         old_key,
         {"removed key slot 1 of /dev/d1 (added by it)", "/dev/d2 needed no change"},
         {{0, old_key}}},
        {"killed after the payload was written",
         {{0, old_key}, {1, new_key}},
         {{0, old_key}, {1, new_key}},
         new_key,
         {"removed key slot 0 of /dev/d1 (the old key)",
          "removed key slot 0 of /dev/d2 (the old key)"},
         {{1, new_key}}},
        {"killed after the first removal",
         {{1, new_key}},
         {{0, old_key}, {1, new_key}},
         new_key,
         {"/dev/d1 needed no change", "removed key slot 0 of /dev/d2 (the old key)"},
         {{1, new_key}}},
    };
    for (const auto& c : cases) {
        Lab lab;
        lab.backend.disk_keys["/dev/d1"] = c.d1;
        lab.backend.disk_keys["/dev/d2"] = c.d2;
        Intent intent{.container = lab.container,
                      .disks = {{.path = "/dev/d1", .old_slot = 0, .before = {0}},
                                {.path = "/dev/d2", .old_slot = 0, .before = {0}}}};
        auto lines =
            heal_rotation(lab.backend, intent,
                          std::span(reinterpret_cast<const std::uint8_t*>(c.payload.data()), 32));
        ASSERT_TRUE(lines) << c.what << ": " << lines.error().message();
        EXPECT_EQ(*lines, c.lines) << c.what;
        EXPECT_EQ(lab.backend.disk_keys["/dev/d1"], c.want) << c.what;
        EXPECT_EQ(lab.backend.disk_keys["/dev/d2"], c.want) << c.what;
    }
}

// The record of another container's unfinished rotation stops a rotation,
// naming what it left.
TEST(Rotate, AnotherContainersUnfinishedRotationIsNamed) {
    Lab lab;
    lab.backend.disk_keys["/dev/d1"] = {{0, test::test_payload()}, {3, "new"}};
    ASSERT_TRUE(
        write_intent(lab.state, {.container = "/other.luks",
                                 .disks = {{.path = "/dev/d1", .old_slot = 0, .before = {0}}}}));
    for (bool dry : {true, false}) {
        auto out = lab.rotate({"/dev/d2"}, dry);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().message(),
                  "the interrupted rotation of /other.luks is unfinished: /dev/d1: key slot 3 "
                  "added by it, the old key still in key slot 0; run `vorlune-install keyfile "
                  "rotate /other.luks` first");
    }
    EXPECT_TRUE(lab.record());
}

// SIGINT, SIGTERM or SIGHUP during the add phase takes the new key off every
// disk again before the process ends; the record goes with it.
TEST(Rotate, SignalDuringTheAddPhaseTakesTheKeyBack) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Lab lab;
        lab.backend.before_add = [&](const std::string& d) {
            if (d == "/dev/d2") {
                ::kill(::getpid(), sig);
            }
        };
        test::Forked child([&] {
            signals::DeferTermination shown_first;
            auto out = lab.rotate({"/dev/d1", "/dev/d2"});
            test::write_file(lab.tmp / "returned", out ? "ok" : out.error().message());
            Args keys;
            for (const auto& [d, slots] : lab.backend.disk_keys) {
                keys.push_back(fmt::format("{} {}", d, slots.size()));
            }
            test::write_file(lab.tmp / "keys", fmt::format("{}", fmt::join(keys, ",")));
        });
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(test::read_file(lab.tmp / "returned"),
                  "interrupted by " + signals::name(sig) +
                      "; the new key was taken off /dev/d1 and /dev/d2 again, so no disk changed");
        EXPECT_EQ(test::read_file(lab.tmp / "keys"), "/dev/d1 1,/dev/d2 1,/dev/d3 1");
        EXPECT_EQ(lab.payload(), test::test_payload());
        EXPECT_FALSE(lab.record());
    }
}

} // namespace
} // namespace vl::keyfile
