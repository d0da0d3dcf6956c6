// What one upgrade made of ZFS (snapshots, clones), so that a failure can
// name exactly that and the commands that remove it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/runner.hpp"

namespace vl::upgrade {

// Passes every command on and keeps what the successful ones made: snapshots
// and clones, less what a later destroy took back.
class MadeTracker final : public process::Runner {
  public:
    explicit MadeTracker(process::Runner& inner) : m_inner(inner) {}
    process::RunResult run(const process::Command& cmd) override;
    process::RunResult query(const process::Command& cmd) override { return m_inner.query(cmd); }
    Result<void> change(std::string_view step, const process::Step& make,
                        const process::Step& rehearse) override {
        return m_inner.change(step, make, rehearse);
    }

    // The commands that remove what was made: each dataset that no other
    // one holds, then the snapshots (a clone goes before its origin). Empty
    // when nothing was made.
    std::vector<std::string> removal() const;

    // Whether this run made anything, removed since or not.
    bool made_any() const { return m_made_any; }

  private:
    process::Runner& m_inner;
    std::vector<std::string> m_made;
    bool m_made_any = false;
};

// `cmds` joined by " && ".
std::string and_then(const std::vector<std::string>& cmds);

} // namespace vl::upgrade
