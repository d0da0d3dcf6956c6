// A dry run of enroll, rotate and rekey makes every check the real run makes
// before its first change, and fails with the same message: one table of
// commands and bad inputs, each run both ways over a fake backend and a fake
// cryptsetup that must never be called.
#include <functional>

#include <gtest/gtest.h>

#include "keyfile/container.hpp"
#include "keyfile/enroll.hpp"
#include "keyfile/enroll_fixture.hpp"
#include "keyfile/rotate.hpp"
#include "support/fake_runner.hpp"

namespace vl::keyfile {
namespace {

using test::FakeBackend;
using test::FakeBin;
using test::ScopedEnv;
using test::StdinFeed;
using test::TempDir;

// The message the fake backend gives for a refused activation. Expected messages add it after a
// prefix specific to each command.
const std::string k_refused =
    "cryptsetup operation failed: activate: IO error occurred: Operation not permitted (os "
    "error 1)";

// A temp directory with a fake cryptsetup, a container file, and a mapping holding the test
// payload followed by 64 zero bytes. Container slot 0 opens with "kf-secret".
struct Lab {
    TempDir tmp;
    FakeBin bin{tmp / "bin"};
    FakeBackend backend;
    std::string container = (tmp / "keyfile.luks").string();
    std::string mapping = (tmp / "mapping").string();
    Lab() {
        test::write_file(container, "container");
        test::write_file(mapping, test::test_payload() + std::string(64, '\0'));
        backend.slots = {{0, "kf-secret"}};
        backend.mapping_path = mapping;
        bin.add("cryptsetup");
        using D = keyfile::DataDisk;
        // A default DataDisk serves the "does not exist" case. exists alone serves "not a block
        // device". /dev/blank is a block device (number 7) with no LUKS header.
        backend.disks["/dev/gone"] = {D{}};
        backend.disks["/dev/plain-file"] = {D{.exists = true}};
        backend.disks["/dev/blank"] = {D{.exists = true, .block_device = true, .device_number = 7}};
        // A LUKS disk whose slots 0 to 7 are all taken, for the "every key slot is in use" cases.
        backend.disks["/dev/full"] = {FakeBackend::luks_disk(8, {0, 1, 2, 3, 4, 5, 6, 7})};
        // Both names are built from luks_disk(9, {0}), so rotate sees one disk under two names.
        backend.disks["/dev/sdc3"] = {FakeBackend::luks_disk(9, {0}), {"right"}};
        backend.disks["/dev/disk/by-id/sdc3"] = {FakeBackend::luks_disk(9, {0}), {"right"}};
    }
};

// The enroll request that passes every check. The cases below each change one field of it.
EnrollRequest enroll(const Lab& lab, std::string disk) {
    return {.keyfile = lab.container,
            .disk = std::move(disk),
            .keyfile_passphrase = "kf-secret",
            .existing = "right"};
}

using Act = std::function<Result<void>(Lab&, bool dry_run)>;

// Drops the value and keeps only the error, so enroll, rotate and rekey results all fit one Act
// type.
template <class T> Result<void> done(const Result<T>& r) {
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

// Builds the standard request on /dev/sdc3, applies the case's change, then runs with a
// test::Changes runner set to dry or real mode.
Act enrolling(std::function<void(const Lab&, EnrollRequest&)> change) {
    return [change](Lab& lab, bool dry_run) {
        EnrollRequest req = enroll(lab, "/dev/sdc3");
        change(lab, req);
        test::Changes changes(dry_run);
        return done(keyfile_enroll_with_backend(lab.backend, req, changes.runner()));
    };
}

// Staging goes to the lab's temp directory. The passphrase defaults to the one that opens the
// container.
Act rotating(std::vector<std::string> disks, std::string_view pass = "kf-secret") {
    return [disks, pass](Lab& lab, bool dry_run) {
        RotateRequest req{.path = lab.container, .passphrase = pass, .disks = disks};
        const std::vector<std::string> staging{lab.tmp.path().string()};
        test::Changes changes(dry_run);
        return done(keyfile_rotate_with_backend(lab.backend, req, staging, changes.runner()));
    };
}

// Retires slot 0 into new slot 2, opening with current and setting fresh as the new secret.
Act rekeying(std::string current, std::string fresh) {
    return [current, fresh](Lab& lab, bool dry_run) {
        RekeyRequest req{.path = lab.container, .retire = 0, .new_slot = 2};
        test::Changes changes(dry_run);
        return done(rekey_with_backend(lab.backend, req, current, fresh, changes.runner()));
    };
}

TEST(DryRunChecks, FailWhereTheRealRunFailsWithTheSameMessage) {
    // A Lab used only for its container path, so the expected messages can be built before each
    // run creates its own Lab.
    Lab names;
    const std::string c = names.container;
    struct Case {
        const char* command;
        const char* bad_input;
        Act act;
        std::string message;
    };
    const Case cases[] = {
        {"enroll", "a wrong container passphrase",
         enrolling([](const Lab&, EnrollRequest& r) { r.keyfile_passphrase = "wrong"; }),
         "open keyfile " + c + ": " + k_refused},
        {"enroll", "a disk that does not exist",
         enrolling([](const Lab&, EnrollRequest& r) { r.disk = "/dev/gone"; }),
         "/dev/gone does not exist"},
        {"enroll", "a disk that is not a block device",
         enrolling([](const Lab&, EnrollRequest& r) { r.disk = "/dev/plain-file"; }),
         "/dev/plain-file is not a block device"},
        {"enroll", "--slot 40", enrolling([](const Lab&, EnrollRequest& r) { r.slot = 40; }),
         "/dev/sdc3 has no key slot 40 (its slots are 0-7)"},
        {"enroll", "--slot of a slot in use",
         enrolling([](const Lab&, EnrollRequest& r) { r.slot = 0; }),
         "key slot 0 of /dev/sdc3 is in use; pick a free one, or leave out --slot"},
        {"enroll", "a disk whose slots are all in use",
         enrolling([](const Lab&, EnrollRequest& r) { r.disk = "/dev/full"; }),
         "every key slot of /dev/full is in use"},
        {"enroll", "--init on a disk that already holds LUKS",
         enrolling([](const Lab&, EnrollRequest& r) {
             r.init = true;
             r.existing.reset();
         }),
         "/dev/sdc3 already holds a LUKS header; refusing to format it (without --init the key "
         "is added to it)"},
        {"enroll", "a disk without LUKS and no --init",
         enrolling([](const Lab&, EnrollRequest& r) { r.disk = "/dev/blank"; }),
         "/dev/blank holds no LUKS header; pass --init to format it"},
        {"enroll", "a wrong existing disk passphrase",
         enrolling([](const Lab&, EnrollRequest& r) { r.existing = "wrong"; }),
         "check /dev/sdc3: " + k_refused},
        {"rotate", "a wrong container passphrase", rotating({"/dev/sdc3"}, "wrong"),
         "open keyfile " + c + ": " + k_refused},
        {"rotate", "a disk that does not exist", rotating({"/dev/sdc3", "/dev/gone"}),
         "/dev/gone does not exist"},
        {"rotate", "a disk that is not a block device", rotating({"/dev/plain-file"}),
         "/dev/plain-file is not a block device"},
        {"rotate", "the same disk twice", rotating({"/dev/sdc3", "/dev/sdc3"}),
         "/dev/sdc3 is named twice"},
        {"rotate", "one disk under two names", rotating({"/dev/sdc3", "/dev/disk/by-id/sdc3"}),
         "/dev/sdc3 and /dev/disk/by-id/sdc3 are the same disk"},
        {"rotate", "a disk without LUKS", rotating({"/dev/blank"}),
         "/dev/blank holds no LUKS header, so no key of " + c + " opens it"},
        {"rotate", "a disk whose slots are all in use", rotating({"/dev/full"}),
         "every key slot of /dev/full is in use, so the new key cannot be added"},
        {"rekey", "a wrong current secret", rekeying("wrong", "fresh"),
         "the current secret does not open " + c + ": " + k_refused},
        {"rekey", "an empty new secret", rekeying("kf-secret", ""), "new secret must not be empty"},
    };
    // Every case runs first as a dry run, then as a real run, and must fail the same way both
    // times.
    for (const auto& k : cases) {
        for (bool dry_run : {true, false}) {
            SCOPED_TRACE(fmt::format("{} with {}, {}", k.command, k.bad_input,
                                     dry_run ? "dry run" : "real run"));
            Lab lab;
            // Each Lab has its own temp directory. The container is moved to the shared path and
            // written there so the message text matches.
            lab.container = c; // the same path in every message
            test::write_file(c, "container");
            // PATH holds only the fake bin, so no real cryptsetup can be reached.
            ScopedEnv path("PATH", lab.bin.path_only());
            StdinFeed feed("");
            auto r = k.act(lab, dry_run);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), k.message);
            // Neither run reaches cryptsetup: every case fails at a check.
            EXPECT_TRUE(lab.bin.calls().empty()) << "cryptsetup ran";
            // No call adds or destroys a key. Only the real run is allowed to open the container.
            for (const auto& call : lab.backend.calls) {
                // A real run may try to open the container; a dry run never does.
                EXPECT_FALSE((dry_run && call.starts_with("open ")) || call.starts_with("add ") ||
                             call.starts_with("destroy "))
                    << call;
            }
            // The container's slots still hold only slot 0 with its original passphrase.
            EXPECT_EQ(lab.backend.slots, (std::map<std::uint8_t, std::string>{{0, "kf-secret"}}));
        }
    }
}

// With sound input a dry run succeeds, spawns nothing, opens nothing, and still verifies the
// container passphrase.
TEST(DryRunChecks, PassOnSoundInputAndActivateNothing) {
    const Act acts[] = {
        enrolling([](const Lab&, EnrollRequest&) {}),
        enrolling([](const Lab&, EnrollRequest& r) {
            r.disk = "/dev/blank";
            r.init = true;
        }),
        rotating({"/dev/sdc3", "/dev/fake-disk4"}),
        rekeying("kf-secret", "fresh"),
    };
    for (const auto& act : acts) {
        Lab lab;
        ScopedEnv path("PATH", lab.bin.path_only());
        StdinFeed feed("");
        auto r = act(lab, true);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(lab.bin.calls().empty());
        for (const auto& call : lab.backend.calls) {
            EXPECT_FALSE(call.starts_with("open ")) << call;
        }
        // The "verify" call on the container shows the passphrase is checked without opening the
        // container.
        EXPECT_NE(std::find(lab.backend.calls.begin(), lab.backend.calls.end(),
                            "verify " + lab.container),
                  lab.backend.calls.end())
            << "the container's passphrase is checked";
    }
}

} // namespace
} // namespace vl::keyfile
