// gc's zfs calls against the size of the pool: its queries are a fixed set
// whatever the number of snapshots, each destroy names one selected entry,
// and the entries it keeps cost no call at all.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "be/gc.hpp"
#include "support/fake_pool.hpp"
#include "util/runner.hpp"

namespace be = vl::be;
using vl::test::FakeDataset;
using Lines = std::vector<std::string>;

namespace {

class BeGcCalls : public vl::test::FakePoolTest {
  protected:
    // 40 environments (be01 the bootfs and the running one) and `snapshots`
    // snapshots spread over them in rounds, each round newer than the last.
    void make_pool(int snapshots) {
        pool.set_pools({{"rpool", "rpool/ROOT/be01"}});
        std::vector<FakeDataset> rows = {
            {.name = "rpool", .seconds = "1", .mountpoint = "none"},
            {.name = "rpool/ROOT", .seconds = "1", .mountpoint = "none"},
        };
        for (int i = 1; i <= 40; ++i) {
            std::string be = fmt::format("rpool/ROOT/be{:02}", i);
            rows.push_back({.name = be,
                            .seconds = std::to_string(1000 + i),
                            .mounted = i == 1 ? "yes" : "no"});
            for (int s = i - 1; s < snapshots; s += 40) {
                rows.push_back({.name = fmt::format("{}@s{:04}", be, s),
                                .seconds = std::to_string(2000 + s),
                                .mountpoint = "-",
                                .mounted = "-"});
            }
        }
        pool.set_datasets(rows);
    }

    // The zfs calls of the runs so far, destroys apart.
    Lines queries() const { return pick(false); }
    Lines destroys() const { return pick(true); }

    be::Context ctx{
        .clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(9000)); },
        .esp = (dir / "esp").string(),
        .mountinfo = (dir / "mountinfo").string(),
        .fstab = (dir / "fstab").string(),
        .mount_unit_dirs = {}};

  private:
    Lines pick(bool destroy) const {
        Lines out;
        for (const auto& line : pool.call_lines()) {
            if (line.starts_with("zfs ") && line.starts_with("zfs destroy ") == destroy) {
                out.push_back(line);
            }
        }
        return out;
    }
};

const Lines k_queries = {
    "zfs list -H -o name,mountpoint,mounted",
    "zfs list -H -t filesystem,snapshot -o name,creation,used,mountpoint -r rpool/ROOT",
    "zfs list -H -p -t filesystem,snapshot -o name,creation -r rpool/ROOT",
    "zfs list -H -t filesystem,volume -o name,origin -r rpool",
};

TEST_F(BeGcCalls, DryRunQueriesDoNotGrowWithSnapshots) {
    struct Case {
        int snapshots;
        std::uint64_t keep;
        std::size_t destroyed;
    };
    const Case cases[] = {
        // the 5 newest snapshots, their environments (which a destroy would
        // take them with) and be01 (protected) kept
        {10, 5, 39},
        {1000, 5, 1029}, // the same with a hundred times the snapshots
        {1000, 1040, 0}, // everything kept
        {10, 1040, 0},   // everything kept, few snapshots
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} snapshots, keep {}", c.snapshots, c.keep));
        make_pool(c.snapshots);
        vl::test::write_file(pool.bin().dir() / "calls.log", "");
        auto o = be::gc("rpool", be::Keep{c.keep}, runner(true), ctx);
        ASSERT_TRUE(o) << o.error().message();
        EXPECT_EQ(o->destroyed.size(), c.destroyed);
        EXPECT_EQ(queries(), k_queries);
        EXPECT_EQ(destroys(), Lines{});
    }
}

TEST_F(BeGcCalls, ConfirmedRunCallsNothingForWhatItKeeps) {
    make_pool(1000);
    auto o = be::gc("rpool", be::Keep{1040}, runner(false), ctx);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->kept.size(), 1040u);
    EXPECT_EQ(queries(), k_queries);
    EXPECT_EQ(destroys(), Lines{});
}

TEST_F(BeGcCalls, ConfirmedRunDestroysEachSelectedNameOnce) {
    make_pool(10);
    auto o = be::gc("rpool", be::Keep{5}, runner(false), ctx);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(queries(), k_queries);
    // One call per destroyed name, in the outcome's order (newest first).
    Lines expected;
    for (const auto& name : o->destroyed) {
        expected.push_back("zfs destroy -r " + name);
    }
    EXPECT_EQ(destroys(), expected);
    EXPECT_EQ(expected.size(), 39u);
}

} // namespace
