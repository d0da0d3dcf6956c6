// One interface for running a program, with three implementations: the
// system (process::run), a recorder for dry runs that runs nothing and keeps
// the command lines a plan would run, and the fakes of the tests. One function
// words every failure of a run; the per-command forms are passed in.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/process.hpp"

namespace vl::process {

// What a run returns: the program's end and output, or the step that failed.
using RunResult = std::expected<ProcessOutput, RunError>;

// Runs programs.
class Runner {
  public:
    virtual ~Runner() = default;
    virtual RunResult run(const Command& cmd) = 0;
    // False for a runner that only records what it is asked to run.
    virtual bool executes() const { return true; }
    // A step of a plan that is no single program's command line ("write
    // {path}", "recursive clone of ..."): only a recorder keeps it.
    virtual void note(std::string /*step*/) {}
};

// Runs the programs for real (process::run).
class SystemRunner final : public Runner {
  public:
    RunResult run(const Command& cmd) override { return process::run(cmd); }
};

// The process-wide system runner.
Runner& system_runner();

// Runs nothing: keeps each argument vector, in order, and reports a success
// with empty output. Dry runs plan through it.
class PlanRecorder final : public Runner {
  public:
    RunResult run(const Command& cmd) override;
    bool executes() const override { return false; }
    // Kept in order with the commands, as a line of one word.
    void note(std::string step) override { m_planned.push_back({std::move(step)}); }
    // The argument vectors of the commands (and the noted steps), in the order
    // they were asked for.
    const std::vector<std::vector<std::string>>& planned() const { return m_planned; }

  private:
    std::vector<std::vector<std::string>> m_planned;
};

// How a failed run is worded. {name} is the program alone, or with its
// arguments joined by single spaces, or `label` when one is given; output is
// decoded with invalid UTF-8 replaced and trimmed of surrounding white space.
// Whatever the form, a program ended by a signal that this process passed on
// to it reads "{name} ended by {SIGNAL}{suffix}", and a program not started
// because of a noted signal "interrupted by {SIGNAL} before running {program}".
struct Wording {
    enum class Name { Program, ProgramAndArgs };
    enum class Detail {
        ExitAndStderr,      // "{name} failed (exit {code}): {stderr}"
        ExitAndBothOutputs, // "{name} failed (exit {code}):\nstdout: {stdout}\nstderr: {stderr}"
        Stderr,             // "{name} failed: {stderr}"
        LabelAndStderr,     // "{name}: {stderr}"
        Status,             // "{name} failed ({exit status: N | signal: N (SIGX)}){suffix}"
    };
    Name name = Name::Program;
    Detail detail = Detail::ExitAndStderr;
    std::string_view label = {};
    std::string_view suffix = {};
    // A start failure gains " (is {program} installed?)".
    bool install_hint = false;
    // A failure to start or finish reads "{start_verb} {program}: {os error}"
    // for every step instead of the step's own wording ("spawn {program}: ...").
    std::string_view start_verb = {};
    // The logger target of the "running: {command line}" debug line; none
    // when empty. A recording runner logs none either.
    std::string_view log_target = {};
};

// The error of a run that could not start or finish ({code} is -1 when a
// signal ended the program).
Error describe_failure(const std::vector<std::string>& argv, const RunError& e, const Wording& w);
// The error of a program that ran and ended unsuccessfully.
Error describe_failure(const std::vector<std::string>& argv, const ProcessOutput& out,
                       const Wording& w);

// Runs `cmd` through `runner` after the "running: " debug line; a run that
// fails or a program that ends unsuccessfully is the worded error.
Result<ProcessOutput> run_checked(Runner& runner, const Command& cmd, const Wording& w);

// How a program ended, as "exit status: {code}" or "signal: {n} (SIG{name})".
std::string describe_status(const ExitStatus& s);

} // namespace vl::process
