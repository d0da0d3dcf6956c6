// A fake ZFS host for boot-environment tests: zfs and zpool answering from a
// dataset table (tests/cli/fakes/fakepool.sh), plus mount and sync, all
// recording their calls in one FakeBin.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/fake_runner.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "util/runner.hpp"

namespace vl::test {

// One row of the fake's dataset table.
struct FakeDataset {
    std::string name;
    std::string seconds = "1700000000";             // creation as `zfs list -p` prints it
    std::string creation = "Tue Nov 14 22:13 2023"; // creation as zfs displays it
    std::string used = "1.2G";
    std::string mountpoint = "/";
    std::string mounted = "no";
    std::string origin = "-"; // the snapshot a clone was made from
    std::string canmount = "noauto";
    std::string type = ""; // "snapshot" for a name with '@', "filesystem" otherwise
};

class FakePool {
  public:
    // Fakes in `{dir}/bin`, tables in `{dir}/state`.
    explicit FakePool(const fs::path& dir);
    void set_datasets(const std::vector<FakeDataset>& rows);
    // The names in the dataset table now (snapshot, clone and destroy change it).
    std::vector<std::string> names() const;
    // Pools known to zpool with their bootfs ("-" when unset).
    void set_pools(const std::vector<std::pair<std::string, std::string>>& pools);
    // The whole command line (program and arguments joined by spaces) fails.
    void fail_on(const std::string& command_line);
    // The whole command line first sends `sig` (a name kill takes: "TERM") to
    // the program that ran it, then does its work.
    void signal_on(const std::string& command_line, const std::string& sig);
    FakeBin& bin() { return m_bin; }
    std::vector<std::vector<std::string>> calls() const { return m_bin.calls(); }
    // The calls joined by spaces, one string per call.
    std::vector<std::string> call_lines() const;
    // A value for PATH holding the fakes only.
    std::string path() const { return m_bin.path_only(); }

  private:
    fs::path m_state;
    FakeBin m_bin;
};

// A test over a fake pool whose fakes are the only programs on PATH; a dry
// run plans through a recorder, a real one runs the fakes.
class FakePoolTest : public ::testing::Test {
  protected:
    // The recorder of a dry run, or the system runner.
    process::Runner& runner(bool dry_run) {
        return dry_run ? static_cast<process::Runner&>(plan) : process::system_runner();
    }
    // The plan recorded so far, one command line each.
    std::vector<std::string> planned() const { return plan_lines(plan); }

    // `act(runner)` fails with `message` in a dry run and in a real one alike,
    // with no info event logged and nothing planned.
    template <class Act> void expect_refused(const Act& act, const std::string& message) {
        for (bool dry_run : {true, false}) {
            SCOPED_TRACE(dry_run ? "dry run" : "real run");
            LogCapture events;
            auto r = act(runner(dry_run));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), message);
            EXPECT_EQ(events.at(log::Level::Info), std::vector<std::string>{});
            EXPECT_TRUE(plan.planned().empty());
        }
    }

    TempDir dir;
    FakePool pool{dir / "fake"};
    ScopedEnv path{"PATH", pool.path()};
    process::PlanRecorder plan{process::system_runner()};
};

} // namespace vl::test
