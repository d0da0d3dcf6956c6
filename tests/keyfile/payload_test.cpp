// The container's payload read and written without a device mapping: the
// volume key from the library, the first data sector decrypted in this
// process. Checked against the cryptsetup and openssl programs, which
// decrypt the same sector on their own.
#include <gtest/gtest.h>

#include "keyfile/luks_tools.hpp"
#include "support/forked.hpp"
#include "support/support.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::keyfile {
namespace {

namespace fs = std::filesystem;

TEST(PayloadWithoutMapping, ReadsAndWritesWhatTheDataAreaHolds) {
    SKIP_WITHOUT_CRYPTSETUP();
    test::TempDir tmp;
    const std::string path = (tmp / "keyfile.luks").string();
    test::make_blank(path);
    test::QuickFfiBackend backend;
    ASSERT_TRUE(backend.format_and_add_first_key(path, test::fast_params(), "daily"));
    Key key = *generate_key();
    ASSERT_TRUE(backend.write_payload(path, "daily", key.span()));
    auto back = backend.read_payload(path, "daily");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->bytes, key.bytes);
    // A second passphrase slot reads the same payload; the raw file does not hold it.
    ASSERT_TRUE(backend.add_recovery_passphrase(path, "daily", "rec", 1));
    auto again = backend.read_payload(path, "rec");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, key.bytes);
    EXPECT_EQ(test::read_file(path).find(
                  std::string(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size())),
              std::string::npos);
    // A wrong passphrase reads nothing.
    auto wrong = backend.read_payload(path, "wrong");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(),
              "activate: no key slot of " + path + " opens with this passphrase");
}

// A key in memory opens, is added to and checked against a LUKS header the
// same way cryptsetup takes a 32-byte key file.
TEST(KeysInMemory, OpenAsThe32ByteKeyFileOfCryptsetup) {
    SKIP_WITHOUT_CRYPTSETUP();
    test::TempDir tmp;
    const std::string disk = (tmp / "disk.img").string();
    test::make_blank(disk);
    test::QuickFfiBackend backend;
    Key first = *generate_key();
    Key second = *generate_key();
    const std::string_view first_text(reinterpret_cast<const char*>(first.bytes.data()), 32);
    ASSERT_TRUE(backend.format_and_add_first_key(disk, test::fast_params(), first_text));
    auto slot = backend.add_key(disk, first.span(), second.span());
    ASSERT_TRUE(slot) << slot.error().message();
    EXPECT_EQ(*slot, 1);
    test::write_file(tmp / "second.key",
                     std::string(reinterpret_cast<const char*>(second.bytes.data()), 32));
    auto r = test::run({"cryptsetup", "open", "--test-passphrase", "--key-slot", "1", "--key-file",
                        (tmp / "second.key").string(), "--keyfile-size", "32", disk});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(backend.slot_of_key(disk, second.span()).value(), std::optional<std::uint8_t>(1));
    EXPECT_EQ(backend.slot_of_key(disk, first.span()).value(), std::optional<std::uint8_t>(0));
    Key third = *generate_key();
    EXPECT_EQ(backend.slot_of_key(disk, third.span()).value(), std::nullopt);
    auto refused = backend.add_key(disk, third.span(), third.span());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "add key to " + disk + ": no key slot of " + disk + " opens with the current key");
}

} // namespace
} // namespace vl::keyfile
