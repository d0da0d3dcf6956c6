// A fake ZFS host for boot-environment tests: zfs and zpool answering from a
// dataset table (tests/cli/fakes/fakepool.sh), plus mount and sync, all
// recording their calls in one FakeBin.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace vl::test {

// One row of the fake's dataset table.
struct FakeDataset {
    std::string name;
    std::string seconds = "1700000000";            // creation as `zfs list -p` prints it
    std::string creation = "Tue Nov 14 22:13 2023"; // creation as zfs displays it
    std::string used = "1.2G";
    std::string mountpoint = "/";
    std::string mounted = "no";
    std::string origin = "-"; // the snapshot a clone was made from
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

// Sets an environment variable of this process for a scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// Output lines with the logger's time stamp removed ("  INFO message" stays).
std::string strip_log_times(const std::string& out);

} // namespace vl::test
