// Container logic over a fake backend whose mapping is a plain temp file.
#include "keyfile/container.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include <sys/stat.h>

#include "keyfile/fakes.hpp"
#include "support/forked.hpp"
#include "support/support.hpp"
#include "util/text.hpp"

namespace vl::keyfile {
namespace {

using test::FakeBackend;
using test::StdinFeed;
namespace fs = std::filesystem;

// Fill the fake mapping file starts with. A seeded payload must change the first 32 bytes and
// leave the last 32 equal to this.
const std::string k_mapping_fill(64, '\xee');

// Each test gets its own temporary directory, a container path in it that does not exist yet, and
// a FakeBackend whose mapping is a plain file there.
class CreateTest : public ::testing::Test {
  protected:
    // Rewrites the mapping with the fill at mode 0600 before each test, so every create starts
    // from a known mapping.
    void SetUp() override {
        backend.mapping_path = (dir / "mapping").string();
        test::write_file(backend.mapping_path, k_mapping_fill, 0600);
    }
    test::TempDir dir;
    // Uses dir, so it must stay declared after dir. Members are initialized in declaration order.
    std::string path = (dir / "keyfile.luks").string();
    FakeBackend backend;
};

// Keeps the permission bits together with setuid, setgid and sticky. The result of stat is not
// checked, so a path stat cannot read yields 0 from the zeroed struct.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Sets the umask for the lifetime of the object.
struct Umask {
    // umask returns the mask it replaces. That old mask is stored and put back by the destructor,
    // so the change lasts only for one loop iteration.
    explicit Umask(mode_t m) : saved(::umask(m)) {}
    ~Umask() { ::umask(saved); }
    mode_t saved;
};

// Expects exactly three backend calls, in order: format, open of a bootstrap mapping, close of
// that same mapping.
TEST_F(CreateTest, SeedsThirtyTwoRandomBytesAndClosesTheBootstrapMapping) {
    auto out = create_with_backend(backend, path, "daily");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->slot_used, 0);
    ASSERT_EQ(backend.calls.size(), 3u);
    EXPECT_EQ(backend.calls[0], "format");
    // The mapping name is a fixed prefix followed by eight lowercase hex digits.
    EXPECT_TRUE(
        std::regex_match(backend.calls[1], std::regex("open vorlune-key-bootstrap-[0-9a-f]{8}")))
        << backend.calls[1];
    // substr(5) drops the "open " prefix, which leaves the mapping name that must be closed.
    EXPECT_EQ(backend.calls[2], "close " + backend.calls[1].substr(5));

    std::string mapping = test::read_file(backend.mapping_path);
    ASSERT_EQ(mapping.size(), 64u);
    // Differing from the fill in the first 32 bytes shows the payload went to offset 0.
    EXPECT_NE(mapping.substr(0, 32), k_mapping_fill.substr(0, 32)) << "payload written at offset 0";
    // Bytes 32 to 63 still equal the fill, so no more than 32 bytes were written.
    EXPECT_EQ(mapping.substr(32), k_mapping_fill.substr(32)) << "nothing beyond 32 bytes";
    // The mapping name, visible to every local user, reveals nothing of the payload.
    EXPECT_NE(backend.calls[1].substr(5 + 22),
              text::hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(mapping.data()), 4)));

    // A second container gets a different payload.
    test::write_file(backend.mapping_path, k_mapping_fill, 0600);
    // Uses a new path because the first path now exists and would be refused. The mapping was
    // refilled just before this call.
    ASSERT_TRUE(create_with_backend(backend, (dir / "second.luks").string(), "daily"));
    // Compares with the first payload's 32 bytes. Two runs must not seed the same bytes.
    EXPECT_NE(test::read_file(backend.mapping_path).substr(0, 32), mapping.substr(0, 32));
}

// Runs under the umasks 022, 0 and 0277. Under 0277 a file created with 0600 would end up 0400
// (0600 & ~0277). Expecting 0600 in every case shows the mode does not depend on the umask.
TEST_F(CreateTest, FileIsExactlyThreeMebibytesAndPrivate) {
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
        Umask umask(mask);
        // The mask is printed in octal in the file name (c22.luks, c0.luks, c277.luks), so each
        // iteration creates a fresh file.
        std::string p = (dir / fmt::format("c{:o}.luks", mask)).string();
        auto out = create_with_backend(backend, p, "daily");
        ASSERT_TRUE(out) << out.error().message();
        // 3145728 bytes is 3 × 1024 × 1024.
        EXPECT_EQ(fs::file_size(p), 3145728u);
        EXPECT_EQ(mode_of(p), 0600u) << "umask " << mask;
    }
}

// The format parameters are fixed: aes-xts-plain64, sha512, a 512-bit key and 5000 ms of iteration
// time, whatever the passphrase.
TEST_F(CreateTest, FixedFormatParametersAndOutcome) {
    auto out = create_with_backend(backend, path, "daily");
    ASSERT_TRUE(out);
    EXPECT_EQ(backend.format_params.cipher, "aes-xts-plain64");
    EXPECT_EQ(backend.format_params.kdf_hash, "sha512");
    EXPECT_EQ(backend.format_params.key_bits, 512u);
    EXPECT_EQ(backend.format_params.iter_ms, 5000u);
    ASSERT_EQ(backend.calls.size(), 3u);
    EXPECT_EQ(backend.calls[0], "format") << "formatted before the payload is seeded";
    // The text form lists path, size, LUKS version, cipher/key bits, kdf, iteration time and slot,
    // in that order.
    EXPECT_EQ(render_text(*out),
              "created " + path +
                  " (3145728 bytes), Luks1 aes-xts-plain64/512 kdf=sha512 iter=5000ms slot=0");
    // Pretty JSON uses a two-space indent and keeps the key order seen here, from path down to
    // slot_used.
    auto json = output::to_pretty_json(to_json(*out));
    ASSERT_TRUE(json);
    EXPECT_EQ(*json,
              "{\n  \"path\": \"" + path +
                  "\",\n  \"size_bytes\": 3145728,\n  \"luks_version\": \"Luks1\",\n"
                  "  \"cipher\": \"aes-xts-plain64\",\n  \"key_bits\": 512,\n"
                  "  \"kdf_hash\": \"sha512\",\n  \"iter_ms\": 5000,\n  \"slot_used\": 0\n}");
}

// An empty passphrase is rejected before any file is created or any backend call is made.
TEST_F(CreateTest, EmptyPassphraseTouchesNothing) {
    auto out = create_with_backend(backend, path, "");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::Other);
    EXPECT_EQ(out.error().message(), "passphrase must not be empty");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(backend.calls.empty());
}

// Four kinds of entry already at the path: an empty file, a file with content, a directory and a
// dangling symbolic link. Each must be refused with the same message and left exactly as it was.
TEST_F(CreateTest, RefusesAnythingAtThePath) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"an empty file", [](const std::string& p) { test::write_file(p, "", 0644); }},
        {"a file with content", [](const std::string& p) { test::write_file(p, "keep me", 0644); }},
        {"a directory", [](const std::string& p) { fs::create_directory(p); }},
        // stat sees nothing behind a dangling link; the exclusive creation still refuses
        // and the link's target is never created.
        {"a dangling symbolic link",
         [&](const std::string& p) { fs::create_symlink(dir / "target", p); }},
    };
    // Numbers the paths taken0 to taken3, so each case gets its own path.
    int n = 0;
    for (const auto& c : cases) {
        std::string p = (dir / fmt::format("taken{}", n++)).string();
        c.make(p);
        // symlink_status does not follow links, so a dangling link keeps the symlink type and can
        // be compared after the call.
        auto before = fs::symlink_status(p).type();
        // Content is saved only for regular files. is_regular_file follows links, so the dangling
        // link saves "".
        std::string content = fs::is_regular_file(p) ? test::read_file(p) : "";
        auto out = create_with_backend(backend, p, "daily");
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().message(), p + " exists; refusing to overwrite") << c.what;
        EXPECT_EQ(fs::symlink_status(p).type(), before) << c.what;
        if (fs::is_regular_file(p)) {
            EXPECT_EQ(test::read_file(p), content) << c.what;
            // The 0644 mode given by the case survives, so the refused run did not change the
            // permissions of the existing file.
            EXPECT_EQ(mode_of(p), 0644u) << c.what;
        }
    }
    // The dangling link's target was never created, so creation did not go through the link.
    EXPECT_FALSE(fs::exists(dir / "target"));
    EXPECT_TRUE(backend.calls.empty());
}

// Failing to create the file is reported as an Io error whose message carries the OS error text
// and number.
TEST_F(CreateTest, CreationFailureIsIo) {
    auto out = create_with_backend(backend, (dir / "no-such-dir" / "k.luks").string(), "daily");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), ErrorKind::Io);
    EXPECT_EQ(out.error().message(), "io: No such file or directory (os error 2)");
    // An embedded NUL must not truncate the path. The call fails as Io, and nothing appears at the
    // part before the NUL.
    auto nul = create_with_backend(backend, path + std::string(1, '\0') + "x", "daily");
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(fs::exists(path)) << "no file under the shortened name";
}

// A failed run removes the file it created, so that a retry is not refused.
TEST_F(CreateTest, FormatFailurePassesThroughAndRemovesTheFile) {
    // The fake's format returns this error. The result wraps it with the "cryptsetup operation
    // failed: " prefix.
    backend.fail_format =
        Error::cryptsetup("format: IO error occurred: Input/output error (os error 5)");
    auto out = create_with_backend(backend, path, "daily");
    ASSERT_FALSE(out);
    EXPECT_EQ(
        out.error().message(),
        "cryptsetup operation failed: format: IO error occurred: Input/output error (os error 5)");
    EXPECT_FALSE(fs::exists(path));
    // After a failed format no mapping is opened or closed.
    EXPECT_EQ(backend.calls, std::vector<std::string>{"format"});

    // Clearing the failure lets the same path be created, because the failed run removed its file.
    backend.fail_format.reset();
    ASSERT_TRUE(create_with_backend(backend, path, "daily")) << "the retry works";
    EXPECT_EQ(fs::file_size(path), 3145728u);
}

// A backend whose format swaps another file in at the path, then fails.
struct SwappingBackend : FakeBackend {
    // Moves the created file to path + ".ours", writes a different file at the path, then fails.
    // This checks which file the cleanup deletes.
    Result<std::uint8_t> format_and_add_first_key(const std::string& path, const FormatParams&,
                                                  std::string_view) override {
        fs::rename(path, path + ".ours");
        test::write_file(path, "someone else's", 0600);
        return std::unexpected(refused("format"));
    }
};

// After the failure the file now at the path is left in place with its contents. Cleanup does not
// delete whatever happens to sit at the path.
TEST_F(CreateTest, FailedRunRemovesOnlyTheFileItCreated) {
    SwappingBackend swapping;
    auto out = create_with_backend(swapping, path, "daily");
    ASSERT_FALSE(out);
    EXPECT_EQ(test::read_file(path), "someone else's");
}

// A signal during creation ends the process after the file is removed.
TEST_F(CreateTest, SignalEndsTheProcessAfterTheFileIsRemoved) {
    // Raises its signal inside format, before handing off to FakeBackend's format.
    struct SignalledBackend : FakeBackend {
        int sig = 0;
        Result<std::uint8_t> format_and_add_first_key(const std::string& p, const FormatParams& f,
                                                      std::string_view pass) override {
            ::raise(sig); // as if it came during the slow key derivation
            return FakeBackend::format_and_add_first_key(p, f, pass);
        }
    };
    // Checks SIGINT, SIGTERM and SIGHUP each in turn.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SignalledBackend signalled;
        signalled.sig = sig;
        // Shares the fixture's mapping file, so the forked child seeds the same plain file.
        signalled.mapping_path = backend.mapping_path;
        // Runs in a forked child, so the signal ends only the child and the test process survives
        // to check the result.
        test::Forked child([&] {
            auto out = create_with_backend(signalled, path, "daily");
            // "returned" is written only if create_with_backend returns. Its absence shows the
            // process ended inside the call.
            test::write_file(dir / "returned", out ? "ok" : out.error().message());
        });
        int status = child.wait();
        // The child must die from the same signal rather than exit, after removing the file.
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_FALSE(fs::exists(dir / "returned"));
        EXPECT_FALSE(fs::exists(path)) << sig;
    }
}

// Every failure of the seed step closes the bootstrap mapping; the close's own
// failure is reported only when the seed itself succeeded.
TEST_F(CreateTest, SeedFailuresAlwaysCloseTheMapping) {
    // Each case sets the mapping path, whether close fails, and the error message expected.
    struct Case {
        const char* what;
        std::string mapping;
        bool close_fails;
        std::string expected;
    };
    // The temp directory used as a mapping, so opening it for the payload write fails with "Is a
    // directory".
    std::string a_dir = dir.path().string();
    // Directory, /dev/full (write fails with no space left) and the real mapping file, each with
    // and without a failing close. The close error shows up only in the last case, where the seed
    // itself succeeded.
    const Case cases[] = {
        {"mapped device cannot be opened", a_dir, false,
         "open mapper " + a_dir + " for payload seed: Is a directory (os error 21)"},
        {"same, and the close fails too", a_dir, true,
         "open mapper " + a_dir + " for payload seed: Is a directory (os error 21)"},
        {"write fails", "/dev/full", false, "write payload: No space left on device (os error 28)"},
        {"write fails, close fails too", "/dev/full", true,
         "write payload: No space left on device (os error 28)"},
        {"seed written, close fails", (dir / "mapping").string(), true,
         "cryptsetup operation failed: deactivate: IO error occurred: Device or resource busy (os "
         "error 16)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh backend per case, so its calls and open names start empty.
        FakeBackend b;
        b.mapping_path = c.mapping;
        if (c.close_fails) {
            b.fail_close = Error::cryptsetup(
                "deactivate: IO error occurred: Device or resource busy (os error 16)");
        }
        auto out = create_with_backend(b, (dir / fmt::format("s{}.luks", n++)).string(), "daily");
        ASSERT_FALSE(out) << c.what;
        EXPECT_EQ(out.error().message(), c.expected) << c.what;
        // In every case the calls are format, open and close, so the mapping is closed even when
        // the seed fails.
        ASSERT_EQ(b.calls.size(), 3u) << c.what;
        EXPECT_EQ(b.calls[2], "close " + b.open_names.at(0)) << c.what;
        // n was post-incremented when the path was built, so n - 1 names this case's file.
        EXPECT_FALSE(fs::exists(dir / fmt::format("s{}.luks", n - 1)))
            << c.what << ": file removed";
    }
}

// An open failure passes the backend error through. The call count stays at two (format and open),
// the file is removed, and close is skipped because nothing was mapped.
TEST_F(CreateTest, FailedBootstrapOpenPassesThrough) {
    backend.fail_open = FakeBackend::refused("activate");
    auto out = create_with_backend(backend, path, "daily");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "cryptsetup operation failed: activate: IO error occurred: "
                                     "Operation not permitted (os error 1)");
    EXPECT_EQ(backend.calls.size(), 2u) << "nothing to close";
    EXPECT_FALSE(fs::exists(path));
}

// Slot 0 opens with "daily". A successful open reports the container path, the mapping name, the
// mapper path from the backend and a 32-byte payload.
TEST(OpenWithBackend, ReturnsTheMappingAndPassesErrorsThrough) {
    FakeBackend b;
    b.slots = {{0, "daily"}};
    b.mapping_path = "/dev/mapper/vorlune-enroll-0011223344556677";
    auto opened = open_with_backend(b, "/k.luks", "daily", "vorlune-enroll-0011223344556677");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->path, "/k.luks");
    EXPECT_EQ(opened->name, "vorlune-enroll-0011223344556677");
    EXPECT_EQ(opened->mapper_path, "/dev/mapper/vorlune-enroll-0011223344556677");
    EXPECT_EQ(opened->payload_len, 32u);
    auto wrong = open_with_backend(b, "/k.luks", "nope", "x");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::Cryptsetup);
    EXPECT_EQ(b.calls,
              (std::vector<std::string>{"open vorlune-enroll-0011223344556677", "open x"}));
}

TEST(Outcomes, TextAndJson) {
    AddRecoveryOutcome add{.path = "/etc/vorlune/keyfile.luks", .slot = 1};
    EXPECT_EQ(render_text(add), "added recovery key in slot 1 of /etc/vorlune/keyfile.luks");
    EXPECT_EQ(to_json(add).dump(), R"({"path":"/etc/vorlune/keyfile.luks","slot":1})");
    PasswdOutcome pw{.path = "/k", .slot = 0};
    EXPECT_EQ(render_text(pw), "changed passphrase in slot 0 of /k");
    EXPECT_EQ(to_json(pw).dump(), R"({"path":"/k","slot":0})");
    // In dry-run mode "(dry-run)" is placed before "(payload unchanged)".
    RekeyOutcome rk{.path = "/k", .dry_run = true, .new_slot = 2, .retired_slot = 0};
    EXPECT_EQ(render_text(rk),
              "rekeyed /k: new secret in slot 2, retired slot 0 (dry-run) (payload unchanged)");
    // The JSON order is path, new_slot, retired_slot, dry_run, even though dry_run comes first in
    // the struct.
    EXPECT_EQ(to_json(rk).dump(), R"({"path":"/k","new_slot":2,"retired_slot":0,"dry_run":true})");
    rk.dry_run = false;
    EXPECT_EQ(render_text(rk),
              "rekeyed /k: new secret in slot 2, retired slot 0 (payload unchanged)");
}

} // namespace
} // namespace vl::keyfile
