// A runner for tests that only need to see the argument vectors a library
// operation runs: nothing is started; each command gets the next scripted
// result, or the answer of a responder to its argument vector (a success with
// no output once the script is used up and without a responder).
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "util/runner.hpp"

namespace vl::test {

// A program that exited with `code` after writing `out` and `err`.
inline process::ProcessOutput ended(int code, std::string out = {}, std::string err = {}) {
    process::ProcessOutput o;
    o.status.code = code;
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
}

// A program ended by `signal`.
inline process::ProcessOutput killed(int signal) {
    process::ProcessOutput o;
    o.status.signaled = true;
    o.status.signal = signal;
    return o;
}

class FakeRunner final : public process::Runner {
  public:
    FakeRunner() = default;
    // The results of the first commands, in order.
    explicit FakeRunner(std::vector<process::RunResult> script)
        : m_script(script.begin(), script.end()) {}
    // Answers every command the script does not.
    using Responder = std::function<process::RunResult(const std::vector<std::string>& argv)>;
    explicit FakeRunner(Responder responder) : m_responder(std::move(responder)) {}
    // The result of the next command not yet run.
    void then(process::RunResult result) { m_script.push_back(std::move(result)); }
    // A program that exits with `code` after writing `err`.
    void then_exit(int code, std::string err = {}, std::string out = {}) {
        then(ended(code, std::move(out), std::move(err)));
    }
    // Queries and changes alike: each is recorded and answered in turn.
    process::RunResult run(const process::Command& cmd) override {
        process::log_start(cmd); // as the system runner does when it starts a program
        m_calls.push_back(cmd.argv);
        if (m_script.empty()) {
            return m_responder ? m_responder(cmd.argv) : process::ProcessOutput{};
        }
        auto next = std::move(m_script.front());
        m_script.pop_front();
        return next;
    }
    const std::vector<std::vector<std::string>>& calls() const { return m_calls; }

  private:
    std::deque<process::RunResult> m_script;
    Responder m_responder;
    std::vector<std::vector<std::string>> m_calls;
};

// The runner a test of a changing operation passes, as the command layer
// picks it: the system's, or for a dry run a recorder whose queries and
// rehearsals run for real.
// What `plan` recorded, one command line (or step) each.
inline std::vector<std::string> plan_lines(const process::PlanRecorder& plan) {
    std::vector<std::string> lines;
    for (const auto& argv : plan.planned()) {
        lines.push_back(process::join(argv));
    }
    return lines;
}

class Changes {
  public:
    explicit Changes(bool dry_run) : m_dry_run(dry_run) {}
    process::Runner& runner() {
        return m_dry_run ? static_cast<process::Runner&>(m_plan) : process::system_runner();
    }
    // The recorded plan, each step as one line.
    std::vector<std::string> lines() const { return plan_lines(m_plan); }

  private:
    bool m_dry_run;
    process::PlanRecorder m_plan{process::system_runner()};
};

} // namespace vl::test
