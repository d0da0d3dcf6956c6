// The pure parts of `upgrade`: os-release values, the package-manager choice,
// the new environment's name, and reading os-release below a root.
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "upgrade/names.hpp"

namespace up = vl::upgrade;
using vl::test::TempDir;
using vl::test::write_file;

namespace {

// The stamp is passed in rather than read from a clock, so the default name is fixed: the running
// leaf "default", then "-upgrade-", then the stamp, all under the running environment's parent.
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

// ".." and "-o" use only characters the message allows and are still refused, so validity is more
// than the character set. The 250-character leaf fits within 255 on its own, but with the
// 11-character "rpool/ROOT/" prefix it makes 261.
TEST(UpgradeName, Refusals) {
    const std::string invalid = " — use letters, digits and _ - . : only, at most 255 characters "
                                "in all";
    struct Case {
        std::string running;
        std::string requested;
        std::string message;
    };
    // The last refusal is different: "rpool" has no parent dataset, so there is nowhere beside it
    // to put a new environment.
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

// The clock is injected as a callable returning a fixed instant, so the expected stamp holds
// whenever the test runs. Because the stamp is UTC, the host's time zone does not change it
// either.
TEST(UpgradeName, StampIsUtcDateDashTime) {
    auto clock = [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1796869805));
    };
    EXPECT_EQ(up::name_stamp(clock), "20261210-023005");
}

// check_clone_names gets the source, the clone, the snapshot name and the source's datasets, and
// checks the name that each snapshot and each cloned child would get. The last argument is the
// name as shown to the user and appears only in the message.
TEST(UpgradeName, EveryNameTheCloneMakesFitsZfsLimit) {
    using up::SourceDataset;
    const std::string snap = "rpool/ROOT/a@pre-clone-2026-12-10T02-30-05Z"; // 30 after the @
    struct Case {
        std::string clone;
        std::vector<SourceDataset> datasets;
        std::string message; // empty: accepted
    };
    // "rpool/ROOT/a/" is 13 characters, and 211 x's bring that to 224. The 31-character suffix
    // from the @ on makes the child's snapshot exactly 255, and one extra "y" makes 256, which is
    // refused.
    const std::string at_limit = "rpool/ROOT/a/" + std::string(255 - 13 - 31, 'x'); // snapshot: 255
    // "rpool/ROOT/" is 11 characters, so 240 b's give a 251-character clone whose "/var" child is
    // exactly 255. With 241 b's that child becomes 256, and the error names the child, not the
    // clone.
    const std::vector<Case> cases = {
        {"rpool/ROOT/b", {{"rpool/ROOT/a", "noauto", "/"}, {at_limit, "on", "/x"}}, ""},
        {"rpool/ROOT/b",
         {{"rpool/ROOT/a", "noauto", "/"}, {at_limit + "y", "on", "/x"}},
         "cannot snapshot rpool/ROOT/a — the snapshot " + at_limit +
             "y@pre-clone-2026-12-10T02-30-05Z"
             " would be 256 characters long, over ZFS's limit of 255"},
        {"rpool/ROOT/" + std::string(240, 'b'),
         {{"rpool/ROOT/a", "noauto", "/"}, {"rpool/ROOT/a/var", "on", "/var"}},
         ""},
        {"rpool/ROOT/" + std::string(241, 'b'),
         {{"rpool/ROOT/a", "noauto", "/"}, {"rpool/ROOT/a/var", "on", "/var"}},
         "invalid boot environment name \"shown\" — its dataset rpool/ROOT/" +
             std::string(241, 'b') + "/var would be 256 characters long, over ZFS's limit of 255"},
    };
    for (const auto& c : cases) {
        auto r = up::check_clone_names("rpool/ROOT/a", c.clone, snap, c.datasets, "shown");
        if (c.message.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

} // namespace
