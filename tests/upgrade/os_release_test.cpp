// Reading os-release as the shell that sources it would, and the package
// manager it picks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

#include "support/support.hpp"
#include "upgrade/os_release.hpp"

namespace up = vl::upgrade;
using vl::test::TempDir;
using vl::test::write_file;
using Commands = std::vector<std::vector<std::string>>;

namespace {

// The Debian default is two commands run in order: an index update, then the full upgrade. Each
// runs under env with variables that keep apt and its helpers from prompting. The two dpkg options
// make dpkg take the default answer, or else keep the installed configuration file, when a package
// ships a changed one.
const Commands k_apt = {{"env", "DEBIAN_FRONTEND=noninteractive", "APT_LISTCHANGES_FRONTEND=none",
                         "NEEDRESTART_SUSPEND=1", "apt-get", "update"},
                        {"env", "DEBIAN_FRONTEND=noninteractive", "APT_LISTCHANGES_FRONTEND=none",
                         "NEEDRESTART_SUSPEND=1", "apt-get", "-y", "-o",
                         "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
                         "full-upgrade"}};
// Alpine and Gentoo each need a single command.
const Commands k_apk = {{"apk", "upgrade", "--available"}};
const Commands k_emerge = {{"emerge", "--update", "--deep", "--newuse", "@world"}};

// A commented-out line and a key that only begins with ID are not read as ID. A key that is never
// assigned gives nullopt, not an empty string.
TEST(UpgradeOsRelease, ValuesAreUnquotedAndUnescaped) {
    const std::string content = "# ID=commented\n"
                                "NAME=\"Debian GNU/Linux\"\n"
                                "IDX=wrong\n"
                                "ID=debian\n"
                                "PRETTY=\"It's \\\"quoted\\\"\"\n";
    EXPECT_EQ(up::os_release_value(content, "ID"), "debian");
    EXPECT_EQ(up::os_release_value(content, "NAME"), "Debian GNU/Linux");
    EXPECT_EQ(up::os_release_value(content, "PRETTY"), "It's \"quoted\"");
    EXPECT_EQ(up::os_release_value(content, "ID_LIKE"), std::nullopt);
}

// The whole custom string goes to /bin/sh -c as one argument, so shell syntax in it works. Passing
// nullopt for os-release still succeeds, so the file is not needed here, and the display is the
// string exactly as given.
TEST(UpgradePackageManager, CustomCommandRunsThroughTheShellAndSkipsOsRelease) {
    auto pm = up::choose_package_manager(std::string("stub-upgrade --all"), std::nullopt, "f");
    ASSERT_TRUE(pm) << pm.error().message();
    EXPECT_EQ(pm->commands, (Commands{{"/bin/sh", "-c", "stub-upgrade --all"}}));
    EXPECT_EQ(pm->display, "stub-upgrade --all");
}

// The path argument appears only in the messages. An empty ID_LIKE adds no candidates, so arch
// finds no default, and a file with no ID is reported as ID="". A blank custom command is refused
// as empty even though os-release is missing, so the file is never consulted when a custom value
// is given.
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

// Only ID is read in each case. EXPECT_EQ, not ASSERT, lets every case report its own failure.
TEST(UpgradeOsRelease, ValuesAreWhatAShellSourcingTheFileSees) {
    struct Case {
        std::string content;
        std::optional<std::string> id;
        const char* note;
    };
    const std::vector<Case> cases = {
        {"ID=debian\nID=alpine\n", "alpine", "the last assignment wins"},
        {"ID=debian\nID=\n", "", "an empty assignment wins too"},
        {"ID=debian\nID=\"unterminated\n", "debian", "an unterminated quote assigns nothing"},
        {"ID=debian\nID=two words\n", "debian", "a second word runs a command: no assignment"},
        {"ID=debian\nID=a\\\n", "debian", "a line continuation is not read"},
        {"ID=\"a \\\"b\\\" \\$c \\\\ \\d\"\n", "a \"b\" $c \\ \\d",
         "inside double quotes a backslash escapes only $ ` \" \\"},
        {"ID='a \\ \"b\"'\n", "a \\ \"b\"", "single quotes keep everything"},
        {"ID=a\\ b\n", "a b", "outside quotes a backslash escapes a blank"},
        {"ID=deb'i'\"an\"\n", "debian", "quoted parts join into one word"},
        {"ID=debian # the distribution\n", "debian", "a comment after the word"},
        {"ID=a#b\n", "a#b", "a # inside a word is no comment"},
        {"  \tID=debian\n", "debian", "blanks before the name"},
        {"ID=debian\r\n", "debian", "CRLF line ends"},
        {"# ID=commented\nIDX=wrong\nID =spaced\n", std::nullopt, "no assignment of ID"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(up::os_release_value(c.content, "ID"), c.id) << c.note;
    }
}

// When ID names no known distribution, the words of ID_LIKE decide; they are split on blanks, tabs
// included. So funtoo, unknown itself, gets emerge through "gentoo" after "arch" is passed over.
// ID and ID_LIKE are both lowercased before comparing.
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
        {"ID=funtoo\nID_LIKE=\"Arch\tGENTOO\"\n", k_emerge, "ID_LIKE compared in lower case"},
        {"ID=debian\nID=alpine\n", k_apk, "the last ID counts"},
    };
    for (const auto& c : cases) {
        auto pm = up::choose_package_manager(std::nullopt, c.os_release, "/x/etc/os-release");
        ASSERT_TRUE(pm) << c.note << ": " << pm.error().message();
        EXPECT_EQ(pm->commands, c.expected) << c.note;
    }
    // For display, the commands are joined in their run order with " && " into one line.
    auto apt = up::choose_package_manager(std::nullopt, std::string("ID=debian\n"), "f");
    EXPECT_EQ(apt->display,
              "env DEBIAN_FRONTEND=noninteractive APT_LISTCHANGES_FRONTEND=none "
              "NEEDRESTART_SUSPEND=1 apt-get update && env DEBIAN_FRONTEND=noninteractive "
              "APT_LISTCHANGES_FRONTEND=none NEEDRESTART_SUSPEND=1 apt-get -y -o "
              "Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold full-upgrade");
}

// read_os_release resolves links as if root were /, so relative and absolute targets both end up
// below root.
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
    // From root/etc, four ".." steps would climb above dir, but climbing stops at root, so the
    // link names root/outside. That file does not exist, the file dir/outside holding ID=debian is
    // never read, and the error names the path below root.
    std::filesystem::create_symlink("../../../../outside", root / "etc/os-release");
    auto r = up::read_os_release(root.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "read " + (root / "outside").string() + ": No such file or directory (os error 2)");
}

// usr/lib/os-release answers only when etc/os-release does not exist: one
// that is there but unreadable is an error, not a silent switch to the
// other file (which may describe another system).
TEST(UpgradeOsReleaseFile, FallsBackOnlyWhenEtcOsReleaseDoesNotExist) {
    // Each case first rebuilds root with remove_all and writes usr/lib/os-release holding
    // ID=alpine. make_etc then shapes etc/os-release, so the text that is read shows which file
    // answered.
    TempDir dir;
    const auto root = dir / "root";
    const std::string etc = (root / "etc/os-release").string();
    struct Case {
        std::function<void()> make_etc;
        std::string expected; // the content read, or the error
        const char* note;
    };
    // The lambdas capture etc by reference, which works because cases lives only inside this test,
    // alongside etc. The size limit is 65536 bytes, so 64 * 1024 + 1 = 65537 is one byte over.
    const std::vector<Case> cases = {
        {[] {}, "ID=alpine\n", "missing: the fallback"},
        {[&] { std::filesystem::create_symlink("missing", etc); }, "ID=alpine\n",
         "a dangling link: missing too"},
        {[&] { ASSERT_EQ(::mkfifo(etc.c_str(), 0600), 0); },
         "read " + etc + ": not a regular file — refusing to read it", "a FIFO"},
        {[&] { std::filesystem::create_directory(etc); },
         "read " + etc + ": not a regular file — refusing to read it", "a directory"},
        {[&] { write_file(etc, std::string(64 * 1024 + 1, '#')); },
         "read " + etc + ": larger than 65536 bytes — refusing to read it", "too large"},
        {[&] { write_file(etc, "ID=debian\n"); }, "ID=debian\n", "there: it answers"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root);
        write_file(root / "usr/lib/os-release", "ID=alpine\n");
        std::filesystem::create_directories(root / "etc");
        c.make_etc();
        auto r = up::read_os_release(root.string());
        // A success and an error fold into one string, so a single expected value can describe
        // either outcome.
        EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.note;
    }
}

} // namespace
