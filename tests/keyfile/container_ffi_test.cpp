// Container operations over the real libcryptsetup backend, on container files
// in a temp directory. Device-mapper activation is unavailable on machines
// whose kernel lacks it; there the activation failure paths are checked instead.
#include "keyfile/container.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "keyfile/fakes.hpp"
#include "keyfile/luks_tools.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace vl::keyfile {
namespace {

namespace fs = std::filesystem;
using test::dump_field;
using test::luks_dump;
using test::opens_slot;
using test::StdinFeed;

using test::have_device_mapper;

// Scans /dev/mapper for any node with the bootstrap prefix. If the directory is absent, no mapping
// can exist, and the result is false.
bool bootstrap_mapping_left() {
    if (!fs::exists("/dev/mapper")) {
        return false;
    }
    for (const auto& e : fs::directory_iterator("/dev/mapper")) {
        if (e.path().filename().string().starts_with("vorlune-key-bootstrap-")) {
            return true;
        }
    }
    return false;
}

// The real backend, keeping a copy of the container as it is when the
// bootstrap mapping is opened (formatted, not yet seeded).
class CopyingBackend : public FfiBackend {
  public:
    explicit CopyingBackend(std::string copy) : m_copy(std::move(copy)) {}
    // Records the file's mode and copies the container before delegating to the real open. The
    // copy is therefore the container as formatted, before seeding. copy_file without options
    // fails if m_copy exists, so each instance expects one open.
    Result<std::string> open(const std::string& path, std::string_view passphrase,
                             const std::string& name) override {
        struct stat st {};
        ::stat(path.c_str(), &st);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits, so the result compares directly with 0600.
        mode = st.st_mode & 07777;
        fs::copy_file(path, m_copy);
        return FfiBackend::open(path, passphrase, name);
    }
    mode_t mode = 0;

  private:
    std::string m_copy;
};

// The one test with the fixed production parameters: the program's backend
// tells the library 5000 ms of key derivation for the first slot.
TEST(ContainerFfi, CreatesTheFixedLuks1Container) {
    SKIP_WITHOUT_CRYPTSETUP();
    test::TempDir dir;
    std::string path = (dir / "keyfile.luks").string();
    std::string formatted = (dir / "formatted.luks").string();
    CopyingBackend backend(formatted);
    test::LogCapture log("vorlune::keyfile::backend=debug");
    // Formats, then opens the bootstrap mapping to seed the container. The first log line has no
    // iteration count because this is the program's backend, not the test one.
    auto out = create_with_backend(backend, path, "daily");
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.front(),
              "format " + path + " as LUKS1 (aes-xts-plain64, 512 bits, sha512, 5000 ms)");
    if (have_device_mapper()) {
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(out->slot_used, 0);
        EXPECT_EQ(fs::file_size(path), 3145728u);
    } else {
        // The header is written; seeding needs the bootstrap mapping and fails,
        // and the failed run removes the container it created.
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().kind(), ErrorKind::Cryptsetup);
        EXPECT_EQ(out.error().text(),
                  "activate: device-mapper is not available (is the dm_mod module loaded?)");
        // On the failure path, create_with_backend removes the file it made, so no half-built
        // container is left at path.
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_FALSE(bootstrap_mapping_left());
    // The copy taken in open exists in both branches, because open is reached before activation
    // fails.
    EXPECT_EQ(fs::file_size(formatted), 3145728u);
    // The container already had mode 0600 when the bootstrap mapping was opened.
    EXPECT_EQ(backend.mode, 0600u);
    std::string dump = luks_dump(formatted);
    EXPECT_EQ(dump_field(dump, "Version"), "1");
    EXPECT_EQ(dump_field(dump, "Cipher name"), "aes");
    EXPECT_EQ(dump_field(dump, "Cipher mode"), "xts-plain64");
    EXPECT_EQ(dump_field(dump, "MK bits"), "512");
    EXPECT_EQ(dump_field(dump, "Hash"), "sha512");
    EXPECT_NE(dump.find("Key Slot 0: ENABLED"), std::string::npos);
    // Only slot 0 is enabled after create; LUKS1 slots 1 through 7 must all be disabled.
    for (int slot = 1; slot <= 7; ++slot) {
        EXPECT_NE(dump.find(fmt::format("Key Slot {}: DISABLED", slot)), std::string::npos) << slot;
    }
}

// A backend whose activation only proves the passphrase (as the real program's
// test mode does), so that the rekey's verification runs without device-mapper.
class TestPassphraseBackend : public test::QuickFfiBackend {
  public:
    Result<std::string> open(const std::string& path, std::string_view passphrase,
                             const std::string& name) override {
        // Checks the passphrase with cryptsetup's --test-passphrase, reading the key from stdin
        // ("-"). No mapping is made, so the returned device path is only /dev/null.
        test::RunOptions o;
        o.stdin_data = std::string(passphrase);
        auto r = test::run({"cryptsetup", "open", "--test-passphrase", "--key-file", "-", path}, o);
        // Any nonzero exit counts as a wrong passphrase. The name is recorded only on success, so
        // opened lists successful opens only.
        if (r.status != 0) {
            return std::unexpected(Error::cryptsetup("activate: wrong passphrase"));
        }
        opened.push_back(name);
        return "/dev/null";
    }
    // Nothing was activated, so close only records the name for the test to compare with opened.
    Result<void> close(const std::string& name) override {
        closed.push_back(name);
        return {};
    }
    std::vector<std::string> opened, closed;
};

class ContainerFfiTest : public ::testing::Test {
  protected:
    // Returns early without cryptsetup, leaving s_ok false. SetUp skips before asserting s_ok, so
    // those machines report skips, not failures.
    static void SetUpTestSuite() {
        if (!test::have_cryptsetup()) {
            return;
        }
        s_dir = new test::TempDir;
        s_template = (*s_dir / "template.luks").string();
        test::make_blank(s_template);
        test::QuickFfiBackend b;
        s_ok = b.format_and_add_first_key(s_template, test::fast_params(), "daily").has_value();
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override {
        SKIP_WITHOUT_CRYPTSETUP();
        ASSERT_TRUE(s_ok);
        // No overwrite option is needed, because each test gets a fresh directory with no file at
        // path yet.
        fs::copy_file(s_template, path);
    }
    static inline test::TempDir* s_dir = nullptr;
    static inline std::string s_template;
    static inline bool s_ok = false;
    test::TempDir dir;
    std::string path = (dir / "keyfile.luks").string();
    test::QuickFfiBackend backend;
};

TEST_F(ContainerFfiTest, AddRecoveryTwiceIntoSlotOne) {
    {
        // The feed gives the existing passphrase, then the new one twice. The block ends this feed
        // before the second one is made.
        StdinFeed feed("daily\nrec\nrec\n");
        auto out = add_recovery_with_backend(backend, path, 1);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_EQ(render_text(*out), "added recovery key in slot 1 of " + path);
    }
    EXPECT_TRUE(opens_slot(path, 1, "rec"));
    StdinFeed feed("daily\nother\nother\n");
    auto again = add_recovery_with_backend(backend, path, 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "cryptsetup operation failed: add recovery slot 1: key slot "
                                       "1 of " +
                                           path +
                                           " is in use; change it with `keyfile passwd --slot 1`");
    // The refused second add left slot 1 with its first passphrase and added nothing.
    EXPECT_EQ(backend.header_info(path)->occupied, (std::vector<std::uint8_t>{0, 1}));
}

TEST_F(ContainerFfiTest, PasswdRewritesTheSlotInPlace) {
    StdinFeed feed("daily\nfresh\nfresh\n");
    auto out = passwd_with_backend(backend, path, 0);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(render_text(*out), "changed passphrase in slot 0 of " + path);
    EXPECT_EQ(backend.header_info(path)->occupied, std::vector<std::uint8_t>{0});
    EXPECT_TRUE(opens_slot(path, 0, "fresh"));
}

TEST_F(ContainerFfiTest, RekeyDryRunChecksTheSecretsAndChangesNothing) {
    const std::string before = luks_dump(path);
    // rekey takes three lines: the current secret, then the new secret twice. The fourth line
    // stays unread, so feed.rest() can show how much was consumed.
    StdinFeed feed("daily\nfresh\nfresh\nleft\n");
    vl::test::Changes changes(true);
    auto out = rekey({.path = path, .retire = 0, .new_slot = 2}, changes.runner());
    ASSERT_TRUE(out) << out.error().message();
    out->dry_run = true; // as the command layer sets it
    EXPECT_EQ(render_text(*out),
              "rekeyed " + path +
                  ": new secret in slot 2, retired slot 0 (dry-run) (payload unchanged)");
    EXPECT_EQ(feed.rest(), "left\n") << "the same three lines as the real run";
    // A dry run leaves the header dump byte for byte as it was.
    EXPECT_EQ(luks_dump(path), before);
    StdinFeed wrong("wrong\nfresh\nfresh\n");
    auto refused = rekey({.path = path, .retire = 0, .new_slot = 2}, changes.runner());
    ASSERT_FALSE(refused);
    // A wrong current secret is refused by a trial activation, and the backend's error is kept in
    // the message.
    EXPECT_EQ(refused.error().message(),
              "the current secret does not open " + path +
                  ": cryptsetup operation failed: activate: no key slot of " + path +
                  " opens with this passphrase");
    StdinFeed free_slot_feed("daily\nfresh\nfresh\n");
    auto free_slot = rekey({.path = path, .retire = 3, .new_slot = 2}, changes.runner());
    ASSERT_FALSE(free_slot);
    // Retiring a free slot is refused, and the header still matches the first dump.
    EXPECT_EQ(free_slot.error().message(), "slot 3 is not enrolled; nothing to retire");
    EXPECT_EQ(luks_dump(path), before);
}

TEST_F(ContainerFfiTest, RekeyAddsVerifiesThenWipes) {
    std::string digest = dump_field(luks_dump(path), "MK digest");
    TestPassphraseBackend b;
    // Secrets are passed in directly, not read from stdin. The backend verifies the new secret
    // with a test-passphrase run, so this works without device-mapper.
    auto out = rekey_with_backend(b, {.path = path, .retire = 0, .new_slot = 2}, "daily",
                                  "true-secret", vl::process::system_runner());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(b.header_info(path)->occupied, std::vector<std::uint8_t>{2});
    ASSERT_EQ(b.opened.size(), 1u);
    // The verification opens exactly one name and closes that same name.
    EXPECT_EQ(b.closed, b.opened);
    std::string dump = luks_dump(path);
    EXPECT_NE(dump.find("Key Slot 0: DISABLED"), std::string::npos);
    EXPECT_NE(dump.find("Key Slot 2: ENABLED"), std::string::npos);
    // An unchanged digest means the volume key, and so the payload, survived the rekey.
    EXPECT_EQ(dump_field(dump, "MK digest"), digest) << "same volume key, so the same payload";
}

// With the real backend the verification needs device-mapper; without it the
// rekey stops there, takes the added slot out again and keeps the old one.
TEST_F(ContainerFfiTest, RekeyWhoseVerificationFailsTakesTheAddedSlotOut) {
    // With device-mapper, the real backend would verify the new secret successfully, so the
    // failure path cannot be reached.
    if (have_device_mapper()) {
        GTEST_SKIP() << "device-mapper present: verification succeeds here";
    }
    auto out = rekey_with_backend(backend, {.path = path, .retire = 0, .new_slot = 2}, "daily",
                                  "new-secret", vl::process::system_runner());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "new secret failed to open the container after enrollment (cryptsetup operation "
              "failed: activate: device-mapper is not available (is the dm_mod module loaded?)); "
              "slot 0 left intact");
    // After the failed verification, slot 2 is removed again and slot 0 still opens with the old
    // secret.
    EXPECT_EQ(backend.header_info(path)->occupied, (std::vector<std::uint8_t>{0}));
    EXPECT_TRUE(opens_slot(path, 0, "daily"));
}

} // namespace
} // namespace vl::keyfile
