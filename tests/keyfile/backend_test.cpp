// FfiBackend on real container files in a temp directory.
#include "keyfile/backend.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "crypt/library.hpp"
#include "keyfile/container.hpp"
#include "keyfile/luks_tools.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace vl::keyfile {
namespace {

using test::dump_field;
using test::fast_params;
using test::luks_dump;
using test::opens_slot;

// Formatting costs a key-derivation benchmark, so the suite formats one
// container, when a test first needs it, and each test works on its own copy.
class FfiBackendTest : public ::testing::Test {
  protected:
    // Builds the shared template on first use. The null check on s_dir makes every later call
    // return at once, so the costly format runs at most once per suite. Its outcome, success or
    // error, stays in s_template_slot for each test to check.
    static void make_template() {
        if (s_dir != nullptr) {
            return;
        }
        // Allocated on the heap so the directory outlives every fixture object. TearDownTestSuite
        // deletes it and resets the pointer.
        s_dir = new test::TempDir;
        s_template = (*s_dir / "template.luks").string();
        test::make_blank(s_template);
        test::QuickFfiBackend b;
        // The result is stored, not asserted, because this is a static helper with no test to
        // fail. use_formatted asserts on it, so a failed format fails each test that needs the
        // template and shows the library's message.
        s_template_slot = b.format_and_add_first_key(s_template, fast_params(), "daily");
    }
    // The pointer goes back to nullptr because make_template tests it. A stale value would skip
    // the format and leave s_template naming a removed file.
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    // The skip comes first, so machines without cryptsetup create no files. Every test then starts
    // from a blank, unformatted file at path, which LoadOfSomethingThatIsNotLuks depends on.
    void SetUp() override {
        SKIP_WITHOUT_CRYPTSETUP();
        test::make_blank(path_fs);
    }
    // A formatted copy at `path` with "daily" in slot 0.
    void use_formatted() {
        make_template();
        ASSERT_TRUE(s_template_slot) << s_template_slot.error().message();
        // overwrite_existing is needed because SetUp has already written the blank file at
        // path_fs. Without it, copy_file would fail on the existing target.
        std::filesystem::copy_file(s_template, path_fs,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    static inline test::TempDir* s_dir = nullptr;
    static inline std::string s_template;
    // Starts as slot 0 rather than an error so the static holds a value before any format.
    // make_template overwrites it on the first call.
    static inline Result<std::uint8_t> s_template_slot = 0;
    test::TempDir dir;
    // Depends on dir being declared first, because members initialize in declaration order. path
    // is then derived from path_fs.
    std::filesystem::path path_fs = dir / "keyfile.luks";
    std::string path = path_fs.string();
    test::QuickFfiBackend backend;
};

TEST_F(FfiBackendTest, FormatsAesXtsWithTheWholeKeySizeAndReturnsSlotZero) {
    use_formatted();
    // The slot returned when the template was formatted. The file under test is a byte copy of
    // that template, so the dump below describes the same header.
    EXPECT_EQ(*s_template_slot, 0);
    std::string dump = luks_dump(path);
    EXPECT_EQ(dump_field(dump, "Version"), "1");
    EXPECT_EQ(dump_field(dump, "Cipher name"), "aes");
    EXPECT_EQ(dump_field(dump, "Cipher mode"), "xts-plain64");
    EXPECT_EQ(dump_field(dump, "MK bits"), "512");
    EXPECT_EQ(dump_field(dump, "Hash"), "sha512");
    EXPECT_NE(dump.find("Key Slot 0: ENABLED"), std::string::npos);
    EXPECT_NE(dump.find("Key Slot 1: DISABLED"), std::string::npos);
    EXPECT_TRUE(opens_slot(path_fs, 0, "daily"));
    // The trailing newline must not open the slot, which shows the passphrase is used byte for
    // byte and no line end is stripped.
    EXPECT_FALSE(opens_slot(path_fs, 0, "daily\n"));
}

TEST_F(FfiBackendTest, CipherWithoutDashGetsXtsPlain64) {
    // A single word is the cipher name; "aes" is the one every kernel offers.
    auto slot = backend.format_and_add_first_key(path, fast_params("aes"), "daily");
    // A failed format prints the library's message, not just a false.
    ASSERT_TRUE(slot) << slot.error().message();
    std::string dump = luks_dump(path);
    EXPECT_EQ(dump_field(dump, "Cipher name"), "aes");
    EXPECT_EQ(dump_field(dump, "Cipher mode"), "xts-plain64");
}

TEST_F(FfiBackendTest, HeaderInfoReportsUuidVersionAndSlots) {
    use_formatted();
    auto info = backend.header_info(path);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->luks_version, crypt::LuksVersion::Luks1);
    EXPECT_EQ(info->occupied, std::vector<std::uint8_t>{0});
    ASSERT_TRUE(info->uuid);
    // The UUID is checked against cryptsetup's own dump, not against another backend call.
    EXPECT_EQ(*info->uuid, dump_field(luks_dump(path), "UUID"));
    // 36 characters is the textual UUID form, with hex groups of 8-4-4-4-12 separated by dashes.
    EXPECT_EQ(info->uuid->size(), 36u);
}

TEST_F(FfiBackendTest, AddsASlotWithAnExistingPassphrase) {
    use_formatted();
    // The existing "daily" unlocks slot 0, and the new "auto" goes into the requested slot 2,
    // leaving slot 1 free. occupied lists slots in ascending order.
    ASSERT_TRUE(backend.add_recovery_passphrase(path, "daily", "auto", 2));
    EXPECT_EQ(backend.header_info(path)->occupied, (std::vector<std::uint8_t>{0, 2}));
    EXPECT_NE(luks_dump(path).find("Key Slot 2: ENABLED"), std::string::npos);
    EXPECT_TRUE(opens_slot(path_fs, 2, "auto"));
}

TEST_F(FfiBackendTest, ReportsSlotsZeroAndTwo) {
    use_formatted();
    // The slot is added by a helper outside the backend, so header_info is checked against a
    // header the backend did not write itself.
    ASSERT_TRUE(test::add_fast_slot(path_fs, "daily", 2, "auto"));
    auto info = backend.header_info(path);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->occupied, (std::vector<std::uint8_t>{0, 2}));
    EXPECT_EQ(info->luks_version, crypt::LuksVersion::Luks1);
}

TEST_F(FfiBackendTest, ChangeRewritesOneSlotOnly) {
    use_formatted();
    ASSERT_TRUE(test::add_fast_slot(path_fs, "daily", 1, "recovery"));
    // The digest is read before the change. Equality afterwards shows that only the slot's key
    // material was rewritten and no new volume key was made.
    std::string digest = dump_field(luks_dump(path), "MK digest");
    auto changed = backend.change_passphrase(path, "recovery", "recovery-2", 1);
    ASSERT_TRUE(changed) << changed.error().message();
    // change_passphrase returns the slot it rewrote, here the requested slot 1.
    EXPECT_EQ(*changed, 1);
    EXPECT_EQ(backend.header_info(path)->occupied, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_TRUE(opens_slot(path_fs, 1, "recovery-2"));
    EXPECT_TRUE(opens_slot(path_fs, 0, "daily")) << "other slots untouched";
    EXPECT_EQ(dump_field(luks_dump(path), "MK digest"), digest) << "volume key untouched";
}

TEST_F(FfiBackendTest, DestroyNeedsNoPassphrase) {
    use_formatted();
    ASSERT_TRUE(test::add_fast_slot(path_fs, "daily", 2, "auto"));
    // destroy_slot takes only a path and a slot, so slot 0 can go even though its passphrase was
    // the one used to create slot 2.
    ASSERT_TRUE(backend.destroy_slot(path, 0));
    EXPECT_EQ(backend.header_info(path)->occupied, std::vector<std::uint8_t>{2});
    std::string dump = luks_dump(path);
    EXPECT_NE(dump.find("Key Slot 0: DISABLED"), std::string::npos);
    EXPECT_NE(dump.find("Key Slot 2: ENABLED"), std::string::npos);
    EXPECT_TRUE(opens_slot(path_fs, 2, "auto"));
}

TEST_F(FfiBackendTest, FailureTexts) {
    use_formatted();
    struct Case {
        const char* what;
        Result<void> got;
        std::string expected;
    };
    // change_passphrase yields a Result carrying the slot. drop keeps only its error, so every
    // case shares the Result<void> type of the array.
    auto drop = [](auto r) -> Result<void> {
        if (!r) {
            return std::unexpected(r.error());
        }
        return {};
    };
    // Every call runs, in order, while the array is built, all against the same file. The texts
    // show which failures the backend words itself and which pass on the library's errno text,
    // such as 22 for the free slot and 15 for the directory.
    const Case cases[] = {
        {"wrong existing passphrase", backend.add_recovery_passphrase(path, "wrong", "new", 3),
         "add recovery slot 3: no key slot of " + path + " opens with this passphrase"},
        {"slot already in use", backend.add_recovery_passphrase(path, "daily", "new", 0),
         "add recovery slot 0: key slot 0 of " + path +
             " is in use; change it with `keyfile passwd --slot 0`"},
        {"slot beyond the header", backend.add_recovery_passphrase(path, "daily", "new", 8),
         "add recovery slot 8: " + path + " has no key slot 8 (its slots are 0-7)"},
        {"wrong old passphrase", drop(backend.change_passphrase(path, "wrong", "new", 0)),
         "change slot 0: key slot 0 of " + path + " does not open with this passphrase"},
        {"changing an empty slot", drop(backend.change_passphrase(path, "daily", "new", 4)),
         "change slot 4: key slot 4 of " + path + " is empty"},
        {"destroying a free slot", backend.destroy_slot(path, 5),
         "destroy slot 5: IO error occurred: Invalid argument (os error 22)"},
        {"missing file", backend.destroy_slot((dir / "missing").string(), 0),
         (dir / "missing").string() + " does not exist"},
        {"a directory", backend.destroy_slot(dir.path().string(), 0),
         "IO error occurred: Block device required (os error 15)"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got) << c.what;
        // Every case, including those whose text comes straight from the library, is classed as
        // Cryptsetup.
        EXPECT_EQ(c.got.error().kind(), ErrorKind::Cryptsetup) << c.what;
        EXPECT_EQ(c.got.error().text(), c.expected) << c.what;
    }
    // Failing calls, including the one against slot 0 which is in use, leave the header as
    // formatted, with only slot 0 occupied.
    EXPECT_EQ(backend.header_info(path)->occupied, std::vector<std::uint8_t>{0}) << "nothing added";
}

TEST_F(FfiBackendTest, LoadOfSomethingThatIsNotLuks) {
    // Without use_formatted, path is still SetUp's blank file, so loading it fails. message() puts
    // "cryptsetup operation failed: " before the error text.
    auto info = backend.header_info(path);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(),
              "cryptsetup operation failed: load: " + path + " is not a LUKS device");
}

// This machine's kernel has no device-mapper, so activation fails for the right
// passphrase too; what must hold is the "activate: " text and no mapping left.
TEST_F(FfiBackendTest, OpenFailuresNameTheActivation) {
    use_formatted();
    // Only failure is asserted in both environments. The text depends on whether device-mapper
    // exists, and no node by this name may remain afterwards.
    auto wrong = backend.open(path, "wrong", "vorlune-test-open-wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::Cryptsetup);
    // The library fails at different points with and without device-mapper, so the expected text
    // is chosen from this probe.
    bool have_dm = test::have_device_mapper();
    if (have_dm) {
        EXPECT_EQ(wrong.error().text(),
                  "activate: no key slot of " + path + " opens with this passphrase");
    } else {
        // Without device-mapper the library refuses before it tries a passphrase.
        EXPECT_EQ(wrong.error().text(),
                  "activate: device-mapper is not available (is the dm_mod module loaded?)");
    }
    EXPECT_FALSE(std::filesystem::exists("/dev/mapper/vorlune-test-open-wrong"));
    if (!have_dm) {
        // With device-mapper present, the right passphrase would activate a mapping. So it is only
        // tried here, where failure is certain.
        auto right = backend.open(path, "daily", "vorlune-test-open-right");
        ASSERT_FALSE(right);
        EXPECT_EQ(right.error().text(),
                  "activate: device-mapper is not available (is the dm_mod module loaded?)");
    }
    // No loop device stays attached to the file.
    auto attached = test::run({"losetup", "-j", path});
    EXPECT_EQ(attached.out, "");
}

// The slot a 32-byte key file opens on a LUKS header, found without
// activating anything; a key no slot takes is no error.
TEST_F(FfiBackendTest, FindsTheSlotAKeyFileOpens) {
    use_formatted();
    // Exactly 32 bytes. The second case shows key_slot_of reads only this many from the file.
    const std::string key(32, 'k');
    ASSERT_TRUE(backend.add_recovery_passphrase(path, "daily", key, 3));
    const std::string key_file = (dir / "key").string();
    struct Case {
        const char* what;
        std::string contents;
        std::optional<std::uint8_t> slot;
    } cases[] = {
        {"the key", key, 3},
        {"only the first 32 bytes count", key + "trailing", 3},
        {"another key", std::string(32, 'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case writes a fresh owner-read-only file, and the file is removed after the case so
        // the next write starts from nothing.
        test::write_file(key_file, c.contents, 0400);
        // A key that fits no slot comes back as a successful std::nullopt, not as an error.
        auto found = backend.key_slot_of(path, key_file);
        ASSERT_TRUE(found) << c.what << ": " << found.error().message();
        EXPECT_EQ(*found, c.slot) << c.what;
        std::filesystem::remove(key_file);
    }
    test::write_file(key_file, "daily", 0400);
    // A key file shorter than 32 bytes is an error, unlike an unmatched key of full length.
    EXPECT_FALSE(backend.key_slot_of(path, key_file)) << "a key file shorter than 32 bytes";
    // Probing with key_slot_of changes no slot: only 0 and 3 remain occupied.
    EXPECT_EQ(backend.header_info(path)->occupied, (std::vector<std::uint8_t>{0, 3}));
    auto missing = backend.key_slot_of((dir / "missing").string(), key_file);
    ASSERT_FALSE(missing);
    // A missing container is reported by its path, with the same "cryptsetup operation failed: "
    // prefix.
    EXPECT_EQ(missing.error().message(),
              "cryptsetup operation failed: " + (dir / "missing").string() + " does not exist");
}

// The test backend makes every slot, and the volume key digest of a format,
// with the fewest iterations LUKS1 takes, whatever time the format
// parameters name; the program's backend never does (see ContainerFfi).
TEST_F(FfiBackendTest, TheTestBackendMakesEverySlotWithTheFewestIterations) {
    use_formatted();
    const std::string fresh = (dir / "fresh.luks").string();
    test::make_blank(fresh);
    // Captures the backend's debug lines. The expected log shows the test backend adds its
    // iteration count to each line.
    test::LogCapture log("vorlune::keyfile::backend=debug");
    // The production parameters name 5000 ms, yet the log and the header both show 1000
    // iterations.
    ASSERT_TRUE(backend.format_and_add_first_key(fresh, container_format_params(), "daily"));
    ASSERT_TRUE(backend.add_recovery_passphrase(path, "daily", "recovery", 1));
    ASSERT_TRUE(backend.change_passphrase(path, "daily", "again", 0));
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "format " + fresh +
                                 " as LUKS1 (aes-xts-plain64, 512 bits, sha512, 5000 ms) (1000 "
                                 "iterations)",
                             "add key slot 1 to " + path + " (1000 iterations)",
                             "change key slot 0 of " + path + " (1000 iterations)",
                         }));
    // Each slot's own figure, as the header records it.
    auto iterations = [](const std::string& dump, int slot) {
        // Finds the slot's "ENABLED" heading and reads the first "\tIterations" field after it, so
        // each slot's own count is read rather than the dump's first one. A slot that is not
        // enabled yields an empty string.
        auto at = dump.find(fmt::format("Key Slot {}: ENABLED", slot));
        return at == std::string::npos ? "" : dump_field(dump.substr(at), "\tIterations");
    };
    const std::string made = luks_dump(fresh);
    // "MK iterations" is the volume key digest's count, which the test backend also sets to the
    // minimum.
    EXPECT_EQ(dump_field(made, "MK iterations"), "1000");
    EXPECT_EQ(iterations(made, 0), "1000");
    const std::string changed = luks_dump(path);
    EXPECT_EQ(iterations(changed, 0), "1000");
    EXPECT_EQ(iterations(changed, 1), "1000");
    // Both rewritten slots still open with their new passphrases, so the low count changes only
    // cost, not correctness.
    EXPECT_TRUE(opens_slot(path, 0, "again"));
    EXPECT_TRUE(opens_slot(path, 1, "recovery"));
}

TEST_F(FfiBackendTest, CloseOfAnInactiveNameFailsWithoutPrefix) {
    // The name was never activated. The text is the library's IO error with its os error in
    // parentheses, with no operation prefix such as "close: ".
    auto r = backend.close("vorlune-test-not-active");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Cryptsetup);
    EXPECT_TRUE(r.error().text().starts_with("IO error occurred: ")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(")")) << r.error().text();
}

TEST_F(FfiBackendTest, DataDiskThatCannotBeLookedAtNamesTheStat) {
    const std::string loop = (dir / "loop").string();
    // A symlink that points at itself makes stat fail with ELOOP. data_disk reports that failure
    // with a "stat <path>: " prefix and keeps the system error as the cause.
    std::filesystem::create_symlink(loop, loop);
    auto disk = backend.data_disk(loop);
    ASSERT_FALSE(disk);
    EXPECT_EQ(disk.error().message(),
              "stat " + loop + ": Too many levels of symbolic links (os error 40)");
    ASSERT_TRUE(disk.error().cause()) << "the system error stays the cause";
    EXPECT_EQ(disk.error().cause()->code, ELOOP);
}

TEST_F(FfiBackendTest, TextsTheLibraryCannotTakeFailBeforeAnyCall) {
    // A NUL sits at index path.size(). The backend rejects it while converting the text, before
    // any library call.
    std::string with_nul = path + std::string(1, '\0') + "x";
    auto r = backend.format_and_add_first_key(with_nul, fast_params(), "daily");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), fmt::format("Null error occurred: nul byte found in provided "
                                            "data at position: {}",
                                            path.size()));
    // The blank file from SetUp must read back unchanged, showing nothing was written.
    EXPECT_EQ(test::read_file(path_fs), std::string(3145728, '\0')) << "the file was not touched";

    // The length argument keeps the embedded NUL, which a plain char pointer would cut at. The NUL
    // is at index 3 of "bad\0name".
    auto closed = backend.close(std::string("bad\0name", 8));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().text(),
              "Null error occurred: nul byte found in provided data at position: 3");

    auto opened = backend.open(path, "daily", std::string("bad\0name", 8));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(),
              "Null error occurred: nul byte found in provided data at position: 3");

    // A lone 0xff byte is never valid UTF-8, so conversion fails at index path.size().
    auto bad_utf8 = backend.header_info(path + "\xff");
    ASSERT_FALSE(bad_utf8);
    EXPECT_EQ(bad_utf8.error().text(), fmt::format("Utf8 error occurred: invalid utf-8 sequence "
                                                   "of 1 bytes from index {}",
                                                   path.size()));
}

TEST(LibraryFailureText, RendersTheOsError) {
    // failure_text reads a negative return value as an errno, so -1 and -22 render the system
    // messages for errno 1 and 22.
    EXPECT_EQ(crypt::failure_text(-1), "IO error occurred: Operation not permitted (os error 1)");
    EXPECT_EQ(crypt::failure_text(-22), "IO error occurred: Invalid argument (os error 22)");
}

} // namespace
} // namespace vl::keyfile
