// The service hold of an upgrade's chroot on real directories: the policy
// file that forbids service actions, what it does to a policy file already
// there, and what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "support/support.hpp"
#include "upgrade/services.hpp"

namespace up = vl::upgrade;
namespace fs = std::filesystem;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

namespace {

// The names in `dir`, sorted, joined by spaces.
std::string names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::ranges::sort(names);
    std::string out;
    for (const auto& n : names) {
        out += (out.empty() ? "" : " ") + n;
    }
    return out;
}

TEST(UpgradeServiceHold, PolicyForbidsWhileHeldAndTheRootGetsBackWhatItHad) {
    struct Case {
        std::string own; // the root's own policy file; empty: none
        bool release_explicitly;
    };
    for (const auto& c :
         std::vector<Case>{{"", true}, {"", false}, {"exit 0\n", true}, {"exit 0\n", false}}) {
        SCOPED_TRACE(c.own + (c.release_explicitly ? " release()" : " destructor"));
        TempDir dir;
        const fs::path sbin = dir / "usr/sbin";
        fs::create_directories(sbin);
        write_file(sbin / "other", "kept");
        if (!c.own.empty()) {
            write_file(sbin / "policy-rc.d", c.own);
        }
        {
            auto hold = up::ServiceHold::install(dir.path().string());
            ASSERT_TRUE(hold) << hold.error().message();
            EXPECT_EQ(read_file(sbin / "policy-rc.d"), up::k_policy_deny);
            struct stat st {};
            ASSERT_EQ(::stat((sbin / "policy-rc.d").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            EXPECT_EQ(names_in(sbin), c.own.empty()
                                          ? "other policy-rc.d"
                                          : "other policy-rc.d policy-rc.d.vorlune-upgrade");
            if (c.release_explicitly) {
                auto r = hold->release();
                EXPECT_TRUE(r) << r.error().message();
            }
        }
        EXPECT_EQ(names_in(sbin), c.own.empty() ? "other" : "other policy-rc.d");
        if (!c.own.empty()) {
            EXPECT_EQ(read_file(sbin / "policy-rc.d"), c.own);
        }
    }
}

TEST(UpgradeServiceHold, RootWithoutUsrSbinIsLeftAlone) {
    TempDir dir;
    fs::create_directories(dir / "usr");
    {
        auto hold = up::ServiceHold::install(dir.path().string());
        ASSERT_TRUE(hold) << hold.error().message();
    }
    EXPECT_EQ(names_in(dir / "usr"), "");
}

TEST(UpgradeServiceHold, Refusals) {
    // usr/sbin reached through a link that leads out of the root.
    {
        TempDir dir, outside;
        fs::create_directories(outside / "sbin");
        fs::create_symlink(outside.path(), dir / "usr");
        auto hold = up::ServiceHold::install(dir.path().string());
        ASSERT_FALSE(hold);
        EXPECT_EQ(hold.error().message(), "open " + (dir / "usr").string() +
                                              ": is a symbolic link — refusing to follow it");
        EXPECT_EQ(names_in(outside / "sbin"), "");
    }
    // A saved policy from an earlier run that never put it back: neither is touched.
    {
        TempDir dir;
        const fs::path sbin = dir / "usr/sbin";
        fs::create_directories(sbin);
        write_file(sbin / "policy-rc.d", "mine");
        write_file(sbin / "policy-rc.d.vorlune-upgrade", "older");
        auto hold = up::ServiceHold::install(dir.path().string());
        ASSERT_FALSE(hold);
        EXPECT_EQ(hold.error().message(),
                  "refusing to hold services in " + dir.path().string() + ": " +
                      (sbin / "policy-rc.d.vorlune-upgrade").string() + " exists already");
        EXPECT_EQ(read_file(sbin / "policy-rc.d"), "mine");
        EXPECT_EQ(read_file(sbin / "policy-rc.d.vorlune-upgrade"), "older");
    }
    // A policy that is a link: moved aside and put back as the link it was,
    // never written through.
    {
        TempDir dir, outside;
        const fs::path sbin = dir / "usr/sbin";
        fs::create_directories(sbin);
        write_file(outside / "target", "outside");
        fs::create_symlink(outside / "target", sbin / "policy-rc.d");
        {
            auto hold = up::ServiceHold::install(dir.path().string());
            ASSERT_TRUE(hold) << hold.error().message();
            EXPECT_FALSE(fs::is_symlink(sbin / "policy-rc.d"));
            EXPECT_EQ(read_file(outside / "target"), "outside");
        }
        EXPECT_TRUE(fs::is_symlink(sbin / "policy-rc.d"));
        EXPECT_EQ(read_file(outside / "target"), "outside");
    }
}

} // namespace

namespace {

// A policy file that the upgraded packages put in place of ours is theirs:
// the release leaves it, and a policy file it had moved aside stays beside it.
TEST(UpgradeServiceHold, APolicyFileThePackagesInstalledSurvivesTheRelease) {
    for (const std::string own : {"", "#!/bin/sh\nexit 0\n"}) {
        SCOPED_TRACE(own);
        TempDir dir;
        const fs::path sbin = dir / "usr/sbin";
        fs::create_directories(sbin);
        if (!own.empty()) {
            write_file(sbin / "policy-rc.d", own, 0755);
        }
        auto hold = up::ServiceHold::install(dir.path().string());
        ASSERT_TRUE(hold) << hold.error().message();
        EXPECT_EQ(read_file(sbin / "policy-rc.d"), up::k_policy_deny);
        fs::remove(sbin / "policy-rc.d");
        write_file(sbin / "policy-rc.d", "#!/bin/sh\n# packaged\nexit 101\n", 0755);
        ASSERT_TRUE(hold->release());
        EXPECT_EQ(read_file(sbin / "policy-rc.d"), "#!/bin/sh\n# packaged\nexit 101\n");
        EXPECT_EQ(names_in(sbin),
                  own.empty() ? "policy-rc.d" : "policy-rc.d policy-rc.d.vorlune-upgrade");
    }
}

// Only our own policy file, byte for byte, is taken for ours.
TEST(UpgradeServiceHold, OnlyOurOwnPolicyFileIsOurs) {
    EXPECT_TRUE(up::is_our_policy(up::k_policy_deny));
    EXPECT_FALSE(up::is_our_policy(std::string(up::k_policy_deny) + "\n"));
    EXPECT_FALSE(up::is_our_policy("#!/bin/sh\nexit 101\n"));
    EXPECT_FALSE(up::is_our_policy(""));
}

} // namespace
