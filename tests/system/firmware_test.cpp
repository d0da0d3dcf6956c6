// Boot mode and Secure Boot state read from fixture sysfs trees.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "system/firmware.hpp"

namespace vl::system {
namespace {

using test::TempDir;
using test::write_file;

// Writes the SecureBoot variable with `bytes` under {root}/firmware/efi/efivars.
void write_secure_boot(const TempDir& root, const std::string& bytes) {
    // write_file creates the efivars directories if they are missing. The file name comes from
    // k_secure_boot_var.
    write_file(root / "firmware/efi/efivars" / std::string(k_secure_boot_var), bytes);
}

TEST(BootMode, EfiWhenTheFirmwareDirectoryExists) {
    TempDir root;
    // A bare root reads as BIOS. Creating only the firmware/efi directory switches the same root
    // to EFI, so that directory's existence decides.
    EXPECT_EQ(boot_mode_at(root.path().string()), BootMode::Bios);
    std::filesystem::create_directories(root / "firmware/efi");
    EXPECT_EQ(boot_mode_at(root.path().string()), BootMode::Efi);
}

TEST(BootMode, AFileNamedEfiIsNotAnEfiBoot) {
    TempDir root;
    // Here firmware/efi is a regular file, so a check that only asked whether the path exists
    // would see EFI.
    write_file(root / "firmware/efi", "");
    EXPECT_EQ(boot_mode_at(root.path().string()), BootMode::Bios);
}

TEST(SecureBoot, StateFromTheEfivarsFile) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::optional<std::string> bytes; // nullopt: no file
        SecureBoot expected;
    };
    // Per the case names, the byte at offset 4 decides: 1 gives Enabled and 0 gives Disabled. Any
    // other value, a file too short to reach that byte, an empty file or no file gives Unknown.
    const Case cases[] = {
        {"5 bytes ending in 1", "\x07\0\0\0\x01"s, SecureBoot::Enabled},
        {"5 bytes ending in 0", "\x07\0\0\0\0"s, SecureBoot::Disabled},
        {"5 bytes ending in 2", "\x07\0\0\0\x02"s, SecureBoot::Unknown},
        {"only the attribute word", "\x07\0\0\0"s, SecureBoot::Unknown},
        {"empty file", ""s, SecureBoot::Unknown},
        {"missing file", std::nullopt, SecureBoot::Unknown},
        {"longer value: only offset 4 counts", "\x07\0\0\0\x01\x00"s, SecureBoot::Enabled},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh root, so no file is left over from an earlier case.
        TempDir root;
        std::filesystem::create_directories(root / "firmware/efi/efivars");
        if (c.bytes) {
            write_secure_boot(root, *c.bytes);
        }
        std::string efivars = (root / "firmware/efi/efivars").string();
        EXPECT_EQ(secure_boot_at(efivars), c.expected) << c.what;
        // secure_boot_for with Efi has to agree with secure_boot_at on root/firmware/efi/efivars,
        // so both entry points are checked against the one expectation.
        EXPECT_EQ(secure_boot_for(BootMode::Efi, root.path().string()), c.expected) << c.what;
    }
}

TEST(SecureBoot, UnreadableVariableIsUnknown) {
    TempDir root;
    // A directory in the file's place cannot be read as a file.
    std::filesystem::create_directories(root / "firmware/efi/efivars" /
                                        std::string(k_secure_boot_var));
    EXPECT_EQ(secure_boot_for(BootMode::Efi, root.path().string()), SecureBoot::Unknown);
}

TEST(SecureBoot, BiosBootReadsNoFile) {
    TempDir root;
    // A variable that would say Enabled is there, yet a BIOS boot never looks at it.
    write_secure_boot(root, std::string("\x07\0\0\0\x01", 5));
    // With Bios the result is NotApplicable whatever the file holds.
    EXPECT_EQ(secure_boot_for(BootMode::Bios, root.path().string()), SecureBoot::NotApplicable);
}

TEST(SecureBoot, NamesAndTexts) {
    struct Case {
        SecureBoot state;
        const char* json;
        const char* text;
    };
    const Case cases[] = {
        {SecureBoot::Enabled, "enabled", "enabled"},
        {SecureBoot::Disabled, "disabled", "disabled"},
        {SecureBoot::Unknown, "unknown", "unknown"},
        {SecureBoot::NotApplicable, "not_applicable", "n/a (bios)"},
    };
    for (const auto& c : cases) {
        // The JSON name and the text differ only for NotApplicable.
        EXPECT_EQ(to_json(c.state), Json(c.json));
        EXPECT_EQ(secure_boot_text(c.state), c.text);
    }
    EXPECT_EQ(to_json(BootMode::Efi), Json("efi"));
    EXPECT_EQ(to_json(BootMode::Bios), Json("bios"));
}

} // namespace
} // namespace vl::system
