// One interface for running programs and making changes, with three
// implementations: the system (process::run), a recorder for dry runs that
// runs every query for real and records every change instead of making it,
// and the fakes of the tests. A dry run is thereby the real sequence of
// steps: it fails where the real run would, with the same message. One
// function words every failure of a run; the per-command forms are passed in.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/process.hpp"

namespace vl::process {

// What a run returns: the program's end and output, or the step that failed.
using RunResult = std::expected<ProcessOutput, RunError>;

// A change made in this process, not by a program: a file written, a mapping
// opened, a key slot added.
using Step = std::function<Result<void>()>;

// Runs programs and makes changes.
class Runner {
  public:
    virtual ~Runner() = default;
    // Runs a program that changes something (it writes, formats, destroys,
    // sets). A planning runner records its command line instead and reports
    // a success with no output.
    virtual RunResult run(const Command& cmd) = 0;
    // Runs a program that only reads (a listing, a probe, a property): every
    // runner runs it, a planning one too, so that a dry run sees what the
    // real run sees.
    virtual RunResult query(const Command& cmd) { return run(cmd); }
    // A change that is no single program's run. The system runner calls
    // `make`. A planning runner records `step` (nothing when empty) and calls
    // `rehearse`, when given: the read-only checks of `make` that a dry run
    // makes too (a passphrase that must open a container, say).
    virtual Result<void> change(std::string_view step, const Step& make,
                                const Step& rehearse = {}) {
        (void)step;
        (void)rehearse;
        return make();
    }
};

// Calls `report` only when `runner` makes its changes: what tells of a change
// made (a progress line, what a failure leaves behind) says nothing in a dry run.
void when_made(Runner& runner, const std::function<void()>& report);

// Runs the programs for real (process::run) and makes every change.
class SystemRunner final : public Runner {
  public:
    RunResult run(const Command& cmd) override;
};

// The process-wide system runner. Only the command layer names it: the
// library runs every program through the runner it is given.
Runner& system_runner();

// Writes the "running: {command line}" debug line of `cmd` under its log
// target, when it has one: what a runner does as it starts a program.
void log_start(const Command& cmd);

// Records every change and runs every query through `real`: dry runs plan
// through it.
class PlanRecorder final : public Runner {
  public:
    explicit PlanRecorder(Runner& real) : m_real(real) {}
    // Keeps the argument vector (or, when the command has one, its plan line
    // as a line of one word) and reports a success with empty output.
    RunResult run(const Command& cmd) override;
    RunResult query(const Command& cmd) override { return m_real.query(cmd); }
    // Keeps `step` as a line of one word, in order with the commands.
    Result<void> change(std::string_view step, const Step& make,
                        const Step& rehearse = {}) override;
    // The argument vectors of the commands (and the recorded steps), in the
    // order they were asked for.
    const std::vector<std::vector<std::string>>& planned() const { return m_planned; }

  private:
    Runner& m_real;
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
    // The logger target of the "running: {command line}" debug line, which
    // the runner writes as it starts the program; none when empty.
    std::string_view log_target = {};
};

// The error of a run that could not start or finish ({code} is -1 when a
// signal ended the program).
Error describe_failure(const std::vector<std::string>& argv, const RunError& e, const Wording& w);
// The error of a program that ran and ended unsuccessfully.
Error describe_failure(const std::vector<std::string>& argv, const ProcessOutput& out,
                       const Wording& w);

// Runs `cmd` through `runner` as a change (Runner::run); a run that fails or
// a program that ends unsuccessfully is the worded error. The command takes
// the wording's log target for its "running: " line.
Result<ProcessOutput> run_checked(Runner& runner, const Command& cmd, const Wording& w);

// The same for a program that only reads (Runner::query): run in a dry run too.
Result<ProcessOutput> query_checked(Runner& runner, const Command& cmd, const Wording& w);

// How a program ended, as "exit status: {code}" or "signal: {n} (SIG{name})".
std::string describe_status(const ExitStatus& s);

} // namespace vl::process
