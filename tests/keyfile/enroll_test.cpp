// Enrollment of the container payload into a data disk, against a fake
// backend (its mapping is a plain file) and a fake cryptsetup that records
// argv and standard input.
#include <regex>

#include <gtest/gtest.h>

#include "keyfile/enroll.hpp"
#include "keyfile/enroll_fixture.hpp"
#include "keyfile/enroll_testing.hpp"
#include "support/fake_runner.hpp"
#include "support/forked.hpp"

namespace vl::keyfile {
namespace {

namespace fs = std::filesystem;

using test::args_of;
using test::FakeBackend;
using test::FakeBin;
using test::LogCapture;
using test::ScopedEnv;
using test::StdinFeed;
using test::TempDir;
using Args = std::vector<std::string>;

// The same setup as the dry-run checks, without a disk table. Tests that format register the disk
// themselves.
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
    }
    // Kept in an optional so a test can read the planned lines after enroll returns. Each enroll
    // call replaces it.
    std::optional<vl::test::Changes> changes;
    // PATH and standard input are replaced only for the length of the call. The disk is always
    // /dev/fake-disk3.
    Result<EnrollOutcome> enroll(std::optional<std::string_view> existing,
                                 std::optional<std::uint8_t> slot, bool init, bool dry_run,
                                 std::string_view pass = "kf-secret") {
        ScopedEnv path("PATH", bin.path_only());
        StdinFeed feed("");
        // With init, the disk is registered as a bare block device, number 3, with no LUKS header.
        if (init) {
            // A disk to format holds no LUKS header yet.
            backend.disks["/dev/fake-disk3"] = {
                keyfile::DataDisk{.exists = true, .block_device = true, .device_number = 3}};
        }
        changes.emplace(dry_run);
        return keyfile_enroll_with_backend(backend,
                                           {.keyfile = container,
                                            .disk = "/dev/fake-disk3",
                                            .keyfile_passphrase = pass,
                                            .existing = existing,
                                            .slot = slot,
                                            .init = init},
                                           changes->runner());
    }
};

// The container path is absent, yet the error names the missing disk passphrase. That check comes
// before the container check.
TEST(Enroll, NoExistingPassphraseWithoutInitFailsFirst) {
    Lab lab;
    lab.container = (lab.tmp / "absent.luks").string();
    auto out = lab.enroll(std::nullopt, std::nullopt, false, true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "an existing disk passphrase is required unless --init is set");
}

// A missing container is reported before any backend call or cryptsetup run.
TEST(Enroll, MissingContainer) {
    Lab lab;
    lab.container = (lab.tmp / "absent.luks").string();
    auto out = lab.enroll("disk-pass", std::nullopt, false, false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "keyfile container " + lab.container + " does not exist");
    EXPECT_TRUE(lab.bin.calls().empty());
    EXPECT_TRUE(lab.backend.calls.empty());
}

// A dry run yields one plan line per case and runs nothing. Placeholders stand where the mapper
// path and new key go.
TEST(Enroll, DryRunPlansOneLineAndRunsNothing) {
    struct Case {
        const char* what;
        std::optional<std::uint8_t> slot;
        bool init;
        std::string line;
    };
    const Case cases[] = {
        {"add, cryptsetup picks the slot", std::nullopt, false,
         "cryptsetup luksAddKey  /dev/fake-disk3 <new-key=keyfile-mapper>"},
        {"add into slot 3", 3, false,
         "cryptsetup luksAddKey --key-slot 3  /dev/fake-disk3 <new-key=keyfile-mapper>"},
        {"format", std::nullopt, true,
         "cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 --key-size 512 "
         "--hash sha512 --iter-time 5000 --key-file <keyfile-mapper> --keyfile-size 32 "
         "/dev/fake-disk3"},
    };
    for (const auto& c : cases) {
        Lab lab;
        LogCapture log("vorlune=debug");
        auto out = lab.enroll(c.init ? std::nullopt : std::optional<std::string_view>("disk-pass"),
                              c.slot, c.init, true);
        ASSERT_TRUE(out) << c.what << ": " << out.error().message();
        EXPECT_EQ(lab.changes->lines(), Args{c.line}) << c.what;
        // enroll itself logs no dry-run lines; the plan is read from lab.changes.
        EXPECT_EQ(log.dry_run_lines(), Args{}) << c.what << ": the command layer logs the plan";
        EXPECT_EQ(out->slot, c.slot) << c.what;
        EXPECT_EQ(out->formatted, c.init) << c.what;
        EXPECT_TRUE(lab.bin.calls().empty()) << c.what;
        // The disk is probed, the disk passphrase is verified unless formatting, then the
        // container is verified. Nothing is opened.
        Args checked{"disk /dev/fake-disk3"};
        if (!c.init) {
            checked.push_back("verify /dev/fake-disk3");
        }
        checked.push_back("verify " + lab.container);
        EXPECT_EQ(lab.backend.calls, checked) << c.what << ": checked, nothing opened";
    }
}

// The existing passphrase goes on stdin (--key-file - with --keyfile-size 0). The new key is the
// mapping, limited to 32 bytes.
TEST(Enroll, AddPassesTheExactArgumentsAndThePassphraseOnStdin) {
    const std::pair<std::optional<std::uint8_t>, Args> cases[] = {
        // cryptsetup picks a free slot
        {std::nullopt,
         {"luksAddKey", "--batch-mode", "--key-file", "-", "--keyfile-size", "0",
          "--new-keyfile-size", "32", "/dev/fake-disk3"}},
        // an explicit slot sits before the new key file size
        {5,
         {"luksAddKey", "--batch-mode", "--key-file", "-", "--keyfile-size", "0", "--key-slot", "5",
          "--new-keyfile-size", "32", "/dev/fake-disk3"}},
    };
    for (const auto& [slot, expected_head] : cases) {
        Lab lab;
        auto out = lab.enroll("disk-pass", slot, false, false);
        ASSERT_TRUE(out) << out.error().message();
        auto calls = lab.bin.calls();
        ASSERT_EQ(calls.size(), 2u);
        // The mapping path is the last argument, the new key file.
        Args expected = expected_head;
        expected.push_back(lab.mapping);
        EXPECT_EQ(args_of(calls[0]), expected);
        // Stdin carries the passphrase bytes exactly, with no trailing newline.
        EXPECT_EQ(lab.bin.stdin_of(0), "disk-pass") << "no newline added";
        ASSERT_EQ(lab.backend.open_names.size(), 1u);
        const std::string& name = lab.backend.open_names[0];
        EXPECT_TRUE(std::regex_match(name, std::regex("vorlune-enroll-[0-9a-f]{16}"))) << name;
        // The second call closes the mapping that was opened, under its 16-hex-digit name.
        EXPECT_EQ(args_of(calls[1]), (Args{"luksClose", name}));
        EXPECT_EQ(*out, (EnrollOutcome{"/dev/fake-disk3", lab.container, slot, false, false}));
    }
}

// Formatting uses the mapping as the key file, limited to 32 bytes, with the same fixed parameters
// as container creation.
TEST(Enroll, InitFormatsWithTheMappingAsKeyFile) {
    Lab lab;
    auto out = lab.enroll(std::nullopt, std::nullopt, true, false);
    ASSERT_TRUE(out) << out.error().message();
    auto calls = lab.bin.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(args_of(calls[0]),
              (Args{"luksFormat", "--batch-mode", "--type", "luks1", "--cipher", "aes-xts-plain64",
                    "--key-size", "512", "--hash", "sha512", "--iter-time", "5000", "--key-file",
                    lab.mapping, "--keyfile-size", "32", "/dev/fake-disk3"}));
    // Index 1, because each recorded call keeps the program name at index 0.
    EXPECT_EQ(calls[1][1], "luksClose");
    EXPECT_TRUE(out->formatted);
    EXPECT_EQ(out->slot, std::nullopt);
}

// 17 arguments is the whole format line with no --key-slot. The key of a fresh format is reported
// in slot 0.
TEST(Enroll, InitWithSlotReportsSlotZeroWhereTheKeyLanded) {
    Lab lab;
    auto out = lab.enroll(std::nullopt, 4, true, false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(args_of(lab.bin.calls()[0]).size(), 17u) << "the format carries no slot";
    EXPECT_EQ(out->slot, 0);
}

// The script fails luksAddKey with exit 2 and luksClose with exit 4. The returned error must be
// the add's, not the close's.
TEST(Enroll, ClosesAfterAFailedAddAndReturnsTheAddError) {
    Lab lab;
    // luksAddKey is refused; luksClose fails too and must not mask it.
    lab.bin.add_script("cryptsetup", R"(
case "$1" in
  luksAddKey) echo '  No key available with this passphrase.  ' >&2; exit 2 ;;
  luksClose) echo 'close failed' >&2; exit 4 ;;
esac)");
    auto out = lab.enroll("disk-pass", 1, false, false);
    ASSERT_FALSE(out);
    // The message is the full command line, the exit code and the trimmed stderr of the add. The
    // mapping path ends the argument list.
    EXPECT_EQ(out.error().message(),
              "cryptsetup luksAddKey --batch-mode --key-file - --keyfile-size 0 --key-slot 1 "
              "--new-keyfile-size 32 /dev/fake-disk3 " +
                  lab.mapping + " failed (exit 2): No key available with this passphrase.");
    auto calls = lab.bin.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(args_of(calls[1]), (Args{"luksClose", lab.backend.open_names.at(0)}));
}

// A signal while cryptsetup runs ends the process only after the container
// mapping is closed.
TEST(Enroll, SignalEndsTheProcessOnlyAfterTheMappingIsClosed) {
    // luksFormat creates "blocked" and then sleeps, so the signal arrives while cryptsetup is
    // running.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        Lab lab;
        lab.bin.add_script("cryptsetup", R"(
[ "$1" = luksFormat ] && { : > "$d/blocked"; exec /bin/sleep 60; }
exit 0)");
        test::Forked child([&] {
            auto out = lab.enroll(std::nullopt, std::nullopt, true, false);
            test::write_file(lab.tmp / "returned", out ? "ok" : out.error().message());
        });
        // The signal is sent only once the child is inside luksFormat.
        ASSERT_TRUE(test::wait_for_file(lab.bin.dir() / "blocked"));
        ::kill(child.pid(), sig);
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_FALSE(fs::exists(lab.tmp / "returned"));
        auto calls = lab.bin.calls();
        // luksClose still ran after the signal, so the mapping was closed before the process died.
        ASSERT_EQ(calls.size(), 2u) << sig;
        EXPECT_EQ(calls[0][1], "luksFormat");
        EXPECT_EQ(calls[1][1], "luksClose");
        EXPECT_TRUE(calls[1][2].starts_with("vorlune-enroll-")) << calls[1][2];
    }
}

// A wrong container passphrase fails when the container is opened, before any cryptsetup run.
TEST(Enroll, WrongContainerPassphraseRunsNothing) {
    Lab lab;
    auto out = lab.enroll("disk-pass", std::nullopt, false, false, "wrong");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "open keyfile " + lab.container +
                  ": cryptsetup operation failed: activate: IO error occurred: Operation not "
                  "permitted (os error 1)");
    EXPECT_TRUE(lab.bin.calls().empty());
}

// With the fake program removed and PATH holding only its directory, spawning fails with ENOENT.
TEST(Enroll, MissingProgramIsASpawnError) {
    Lab lab;
    fs::remove(lab.bin.dir() / "cryptsetup");
    auto out = lab.enroll("disk-pass", std::nullopt, false, false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "spawn cryptsetup: No such file or directory (os error 2)");
}

// Covers both the add path and the format path. None of the passphrases or the payload may appear
// in argv or in the log.
TEST(Enroll, SecretsNeverInArgvOrLog) {
    Lab lab;
    LogCapture log("vorlune=debug");
    ASSERT_TRUE(lab.enroll("disk-pass", 2, false, false));
    ASSERT_TRUE(lab.enroll(std::nullopt, std::nullopt, true, false));
    for (const auto& call : lab.bin.calls()) {
        for (const auto& a : call) {
            EXPECT_EQ(a.find("disk-pass"), std::string::npos) << a;
            EXPECT_EQ(a.find("kf-secret"), std::string::npos) << a;
            EXPECT_EQ(a.find("OLD-PAYLOAD"), std::string::npos) << a;
        }
    }
    EXPECT_FALSE(log.lines.empty()) << "the commands run are logged";
    EXPECT_EQ(log.all().find("disk-pass"), std::string::npos);
    EXPECT_EQ(log.all().find("kf-secret"), std::string::npos);
}

// Suffixes follow in a fixed order: slot, fresh luksFormat, dry-run. A missing slot prints nothing
// in text and null in JSON.
TEST(EnrollOutcome, TextAndJson) {
    struct Case {
        EnrollOutcome o;
        std::string text;
    };
    const Case cases[] = {
        {{"/dev/sdb3", "/k.luks", std::nullopt, false, false},
         "enrolled keyfile /k.luks into /dev/sdb3"},
        // every suffix, in order
        {{"/dev/sdb3", "/k.luks", 1, true, true},
         "enrolled keyfile /k.luks into /dev/sdb3 (slot 1) [fresh luksFormat] (dry-run)"},
        {{"/dev/sdb3", "/k.luks", 0, false, true},
         "enrolled keyfile /k.luks into /dev/sdb3 (slot 0) (dry-run)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_text(c.o), c.text);
    }
    EXPECT_EQ(
        to_json(cases[0].o).dump(),
        R"({"disk":"/dev/sdb3","keyfile":"/k.luks","slot":null,"formatted":false,"dry_run":false})");
    EXPECT_EQ(
        to_json(cases[1].o).dump(),
        R"({"disk":"/dev/sdb3","keyfile":"/k.luks","slot":1,"formatted":true,"dry_run":true})");
}

// Failure messages trim the surrounding whitespace from stderr. The invalid byte \xff comes back
// as U+FFFD (EF BF BD).
TEST(SpawnAndCheck, FailureMessages) {
    TempDir tmp;
    FakeBin bin(tmp / "bin");
    ScopedEnv path("PATH", bin.path_only());
    StdinFeed feed("");
    bin.add("cryptsetup", "ignored output", 3, "\n  bad \xff thing \n");
    auto& runner = vl::process::system_runner();
    auto out = run_cryptsetup(runner, {.args = {"luksDump", "/dev/x"}}).result;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "cryptsetup luksDump /dev/x failed (exit 3): bad \xEF\xBF\xBD thing");

    // Killed by a signal, the call reports exit -1 with empty stderr.
    bin.add_script("cryptsetup", "kill -9 $$");
    out = run_cryptsetup(runner, {.args = {"isLuks"}}).result;
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "cryptsetup isLuks failed (exit -1): ");

    bin.add("cryptsetup");
    // Input is passed unchanged on stdin. It is the third recorded call, index 2.
    ASSERT_TRUE(
        run_cryptsetup(runner, {.args = {"isLuks"}, .input = std::string_view("a\nb")}).result);
    EXPECT_EQ(bin.stdin_of(2), "a\nb");
}

// Two calls give different names. The fixed source fills bytes a0 to a7, giving 16 hex digits. An
// entropy failure falls back to the process id.
TEST(MapperName, RandomOrPid) {
    std::regex shape("vorlune-enroll-[0-9a-f]{16}");
    std::string a = unique_mapper_name();
    std::string b = unique_mapper_name();
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    EXPECT_NE(a, b);
    auto fixed = [](std::span<std::uint8_t> out) -> Result<void> {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(0xa0 + i);
        }
        return {};
    };
    EXPECT_EQ(unique_mapper_name_from(fixed), "vorlune-enroll-a0a1a2a3a4a5a6a7");
    auto broken = [](std::span<std::uint8_t>) -> Result<void> {
        return std::unexpected(Error::entropy("no"));
    };
    EXPECT_EQ(unique_mapper_name_from(broken), "vorlune-enroll-pid" + std::to_string(::getpid()));
}

} // namespace
} // namespace vl::keyfile
