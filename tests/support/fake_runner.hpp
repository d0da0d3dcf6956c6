// A runner for tests that only need to see the argument vectors a library
// operation runs: nothing is started; each command gets the next scripted
// result (a success with no output once the script is used up).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "util/runner.hpp"

namespace vl::test {

class FakeRunner final : public process::Runner {
  public:
    // The result of the next command not yet run.
    void then(process::RunResult result) { m_script.push_back(std::move(result)); }
    // A program that exits with `code` after writing `err`.
    void then_exit(int code, std::string err = {}, std::string out = {}) {
        process::ProcessOutput o;
        o.status.code = code;
        o.err = std::move(err);
        o.out = std::move(out);
        then(std::move(o));
    }
    process::RunResult run(const process::Command& cmd) override {
        m_calls.push_back(cmd.argv);
        if (m_script.empty()) {
            return process::ProcessOutput{};
        }
        auto next = std::move(m_script.front());
        m_script.pop_front();
        return next;
    }
    const std::vector<std::vector<std::string>>& calls() const { return m_calls; }

  private:
    std::deque<process::RunResult> m_script;
    std::vector<std::vector<std::string>> m_calls;
};

} // namespace vl::test
