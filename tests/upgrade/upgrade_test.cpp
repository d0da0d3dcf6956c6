// The pure parts of `upgrade`: os-release values, the package-manager choice,
// the new environment's name, and reading os-release below a root.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "upgrade/upgrade.hpp"

namespace up = vl::upgrade;
using vl::test::TempDir;
using vl::test::write_file;
using Commands = std::vector<std::vector<std::string>>;

namespace {

// These are the expected argument vectors for the default managers. Apt's has two steps, update
// then full-upgrade, both under env so that apt and its helpers do not prompt. Its dpkg options
// take the default answer, or else keep the installed configuration file, when a package ships a
// changed one.
const Commands k_apt = {{"env", "DEBIAN_FRONTEND=noninteractive", "APT_LISTCHANGES_FRONTEND=none",
                         "NEEDRESTART_SUSPEND=1", "apt-get", "update"},
                        {"env", "DEBIAN_FRONTEND=noninteractive", "APT_LISTCHANGES_FRONTEND=none",
                         "NEEDRESTART_SUSPEND=1", "apt-get", "-y", "-o",
                         "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                         "full-upgrade"}};
const Commands k_apk = {{"apk", "upgrade", "--available"}};
const Commands k_emerge = {{"emerge", "--update", "--deep", "--newuse", "@world"}};

// A commented-out assignment and a key that only begins with ID are not read as ID. A key never
// assigned gives nullopt, not an empty string.
TEST(UpgradeOsRelease, ValuesAreUnquotedAndUnescaped) {
    const std::string content = "# ID=commented\n"
                                "NAME=\"Debian GNU/Linux\"\n"
                                "IDX=wrong\n"
                                "ID=debian\n"
                                "PRETTY='It\\'s \\\"quoted\\\"'\n";
    EXPECT_EQ(up::os_release_value(content, "ID"), "debian");
    EXPECT_EQ(up::os_release_value(content, "NAME"), "Debian GNU/Linux");
    EXPECT_EQ(up::os_release_value(content, "PRETTY"), "It's \"quoted\"");
    EXPECT_EQ(up::os_release_value(content, "ID_LIKE"), std::nullopt);
}

// A known ID picks its manager directly. ubuntu and funtoo are unknown, so their ID_LIKE words
// decide, and for funtoo the unknown "arch" is passed over in favour of "gentoo". "Alpine" still
// matches because ID is lowercased before comparing.
TEST(UpgradePackageManager, DefaultsByIdThenIdLike) {
    struct Case {
        std::string os_release;
        Commands expected;
        const char* note;
    };
    const std::vector<Case> cases = {
        {"ID=debian\n", k_apt, "Debian itself"},
        {"ID=ubuntu\nID_LIKE=debian\n", k_apt, "a Debian derivative"},
        {"ID=\"Alpine\"\n", k_apk, "ID compared in lower case"},
        {"ID=gentoo\n", k_emerge, "Gentoo"},
        {"ID=funtoo\nID_LIKE=\"arch gentoo\"\n", k_emerge, "second word of ID_LIKE"},
    };
    for (const auto& c : cases) {
        // The path argument appears only in error messages, so any path serves here.
        auto pm = up::choose_package_manager(std::nullopt, c.os_release, "/x/etc/os-release");
        ASSERT_TRUE(pm) << c.note << ": " << pm.error().message();
        EXPECT_EQ(pm->commands, c.expected) << c.note;
    }
    // The display joins the commands with " && " in the order they run, giving a single line.
    auto apt = up::choose_package_manager(std::nullopt, std::string("ID=debian\n"), "f");
    EXPECT_EQ(apt->display,
              "env DEBIAN_FRONTEND=noninteractive APT_LISTCHANGES_FRONTEND=none "
              "NEEDRESTART_SUSPEND=1 apt-get update && env DEBIAN_FRONTEND=noninteractive "
              "APT_LISTCHANGES_FRONTEND=none NEEDRESTART_SUSPEND=1 apt-get -y -o "
              "Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold full-upgrade");
}

// The whole custom string is one argument to /bin/sh -c, so shell syntax in it works, and a
// missing os-release does not matter.
TEST(UpgradePackageManager, CustomCommandRunsThroughTheShellAndSkipsOsRelease) {
    auto pm = up::choose_package_manager(std::string("stub-upgrade --all"), std::nullopt, "f");
    ASSERT_TRUE(pm) << pm.error().message();
    EXPECT_EQ(pm->commands, (Commands{{"/bin/sh", "-c", "stub-upgrade --all"}}));
    EXPECT_EQ(pm->display, "stub-upgrade --all");
}

// A blank custom command " " is refused as empty without os-release being consulted. An ID that is
// missing altogether is reported as ID="", worded the same as an unknown one.
TEST(UpgradePackageManager, Refusals) {
    struct Case {
        std::optional<std::string> custom;
        std::optional<std::string> os_release;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "ID=arch\nID_LIKE=\n",
         "no default package manager for ID=\"arch\" in /r/etc/os-release — pass "
         "--package-manager CMD"},
        {std::nullopt, "NAME=nothing\n",
         "no default package manager for ID=\"\" in /r/etc/os-release — pass --package-manager "
         "CMD"},
        {std::nullopt, std::nullopt,
         "cannot choose a package manager: /r/etc/os-release is missing — pass "
         "--package-manager CMD"},
        {std::string(" "), std::nullopt, "--package-manager must not be empty"},
    };
    for (const auto& c : cases) {
        auto pm = up::choose_package_manager(c.custom, c.os_release, "/r/etc/os-release");
        ASSERT_FALSE(pm) << c.message;
        EXPECT_EQ(pm.error().message(), c.message);
    }
}

// A requested leaf goes under the running environment's parent, and a full name under that same
// parent is kept as it is. With no request, the name is the running leaf, then "-upgrade-", then
// the stamp passed in.
TEST(UpgradeName, DefaultAndRequestedNames) {
    struct Case {
        std::string running;
        std::optional<std::string> requested;
        std::string expected;
        const char* note;
    };
    const std::vector<Case> cases = {
        {"rpool/ROOT/default", std::nullopt, "rpool/ROOT/default-upgrade-20261210-023005",
         "default: leaf, -upgrade-, stamp"},
        {"rpool/ROOT/default", "next", "rpool/ROOT/next", "a leaf goes beside the running one"},
        {"rpool/ROOT/default", "rpool/ROOT/v2.1_a:b", "rpool/ROOT/v2.1_a:b", "a full name"},
        {"tank/sys/ROOT/a", "b", "tank/sys/ROOT/b", "deeper parent"},
    };
    for (const auto& c : cases) {
        auto name = up::new_be_name(c.running, c.requested, "20261210-023005");
        ASSERT_TRUE(name) << c.note << ": " << name.error().message();
        EXPECT_EQ(*name, c.expected) << c.note;
    }
}

// ".." and "-o" use only allowed characters yet are refused. 250 n's alone are within 255, but the
// "rpool/ROOT/" prefix brings the name to 261. A full name under another parent, or under the
// running environment itself, gets a different message saying where it must go.
TEST(UpgradeName, Refusals) {
    const std::string invalid = " — use letters, digits and _ - . : only, at most 255 characters "
                                "in all";
    struct Case {
        std::string running;
        std::string requested;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"rpool/ROOT/a", "two words", "invalid boot environment name \"two words\"" + invalid},
        {"rpool/ROOT/a", "..", "invalid boot environment name \"..\"" + invalid},
        {"rpool/ROOT/a", "-o", "invalid boot environment name \"-o\"" + invalid},
        {"rpool/ROOT/a", "x@snap", "invalid boot environment name \"x@snap\"" + invalid},
        {"rpool/ROOT/a", "rpool/ROOT/", "invalid boot environment name \"rpool/ROOT/\"" + invalid},
        {"rpool/ROOT/a", std::string(250, 'n'),
         "invalid boot environment name \"" + std::string(250, 'n') + "\"" + invalid},
        {"rpool/ROOT/a", "tank/ROOT/b",
         "refusing \"tank/ROOT/b\": a new boot environment goes beside the running one, below "
         "rpool/ROOT"},
        {"rpool/ROOT/a", "rpool/ROOT/a/b",
         "refusing \"rpool/ROOT/a/b\": a new boot environment goes beside the running one, below "
         "rpool/ROOT"},
        {"rpool", "b", "the running root rpool is a pool's top dataset, not a boot environment"},
    };
    for (const auto& c : cases) {
        auto name = up::new_be_name(c.running, c.requested, "20261210-023005");
        ASSERT_FALSE(name) << c.requested;
        EXPECT_EQ(name.error().message(), c.message);
    }
}

// An injected clock returning a fixed instant makes the stamp independent of when the test runs
// and of the host's time zone.
TEST(UpgradeName, StampIsUtcDateDashTime) {
    auto clock = [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1796869805));
    };
    EXPECT_EQ(up::name_stamp(clock), "20261210-023005");
}

// Links are resolved as if root were /, so the relative and the absolute etc/os-release link both
// reach root/usr/lib/os-release.
TEST(UpgradeOsReleaseFile, LinksResolveInsideTheRoot) {
    TempDir dir;
    const auto root = dir / "root";
    // The usual layout: etc/os-release -> ../usr/lib/os-release.
    write_file(root / "usr/lib/os-release", "ID=alpine\n");
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_symlink("../usr/lib/os-release", root / "etc/os-release");
    EXPECT_EQ(up::read_os_release(root.string()), "ID=alpine\n");

    // An absolute link means the same path below the root, not on this host.
    std::filesystem::remove(root / "etc/os-release");
    std::filesystem::create_symlink("/usr/lib/os-release", root / "etc/os-release");
    EXPECT_EQ(up::read_os_release(root.string()), "ID=alpine\n");

    // Without etc/os-release, usr/lib/os-release is the answer.
    std::filesystem::remove(root / "etc/os-release");
    EXPECT_EQ(up::read_os_release(root.string()), "ID=alpine\n");

    // A link climbing out of the root stays inside it.
    write_file(dir / "outside", "ID=debian\n");
    std::filesystem::remove(root / "usr/lib/os-release");
    // Four ".." steps from root/etc would leave dir, but climbing stops at root, so the link names
    // root/outside. That file does not exist, and dir/outside is never read.
    std::filesystem::create_symlink("../../../../outside", root / "etc/os-release");
    auto r = up::read_os_release(root.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "read " + (root / "outside").string() + ": No such file or directory (os error 2)");
}

} // namespace
