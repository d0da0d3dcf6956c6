/*
 * Implements the system and planning runners and the wording of run failures. run_checked and
 * query_checked copy the command, fill in its log target from the wording, dispatch to run or
 * query, and turn a start failure or an unsuccessful end into an Error through describe_failure.
 * PlanRecorder appends argument vectors, plan lines and step names to one list in call order and
 * reports success with no output; its queries go to the real runner.
 */
#include "util/runner.hpp"

#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "util/log.hpp"
#include "util/signals.hpp"
#include "util/text.hpp"

namespace vl::process {

namespace {

// A label wins; an empty vector gives an empty name. Only the joined form is decoded lossily.
std::string name_of(const std::vector<std::string>& argv, const Wording& w) {
    if (!w.label.empty()) {
        return std::string(w.label);
    }
    const std::string& program = argv.empty() ? std::string() : argv.front();
    if (w.name == Wording::Name::Program) {
        return program;
    }
    return text::lossy_utf8(join(argv)); // paths may hold any bytes
}

// Decoded before trimming, and copied because the trimmed view points into the decoded temporary.
std::string trimmed(const std::string& bytes) {
    return std::string(text::trim(text::lossy_utf8(bytes)));
}

} // namespace

// SystemRunner keeps the default query, which calls this, so queries log their line too.
RunResult SystemRunner::run(const Command& cmd) {
    log_start(cmd);
    return process::run(cmd);
}

Runner& system_runner() {
    static SystemRunner runner;
    return runner;
}

void log_start(const Command& cmd) {
    if (!cmd.log_target.empty()) {
        LOG_DEBUG(cmd.log_target, "running: {}", text::lossy_utf8(join(cmd.argv)));
    }
}

RunResult PlanRecorder::run(const Command& cmd) {
    if (cmd.planned_as.empty()) {
        m_planned.push_back(cmd.argv);
    } else {
        m_planned.push_back({cmd.planned_as});
    }
    // A default ProcessOutput: not signaled, code 0, empty output, so callers take the success
    // path.
    return ProcessOutput{};
}

// report is passed as make with an empty step: the system runner calls it, while a PlanRecorder
// records nothing and never calls make.
void when_made(Runner& runner, const std::function<void()>& report) {
    // Nothing in it can fail.
    (void)runner.change({}, [&]() -> Result<void> {
        report();
        return {};
    });
}

// make is never called; a failing rehearse returns before the step is recorded.
Result<void> PlanRecorder::change(std::string_view step, const Step& /*make*/,
                                  const Step& rehearse) {
    if (rehearse) {
        TRY(rehearse());
    }
    if (!step.empty()) {
        m_planned.push_back({std::string(step)});
    }
    return {};
}

Error describe_failure(const std::vector<std::string>& argv, const RunError& e, const Wording& w) {
    const std::string program = argv.empty() ? std::string() : argv.front();
    if (e.stage == RunError::Stage::Interrupted) {
        return Error::other(e.describe(program));
    }
    if (!w.start_verb.empty()) {
        return Error::io(e.os_code).context(fmt::format("{} {}", w.start_verb, program));
    }
    std::string message = e.describe(program);
    // Only a spawn failure gets the hint, as in "spawn foo: {os error} (is foo installed?)".
    if (w.install_hint && e.stage == RunError::Stage::Spawn) {
        message += fmt::format(" (is {} installed?)", program);
    }
    return Error::other(std::move(message));
}

Error describe_failure(const std::vector<std::string>& argv, const ProcessOutput& out,
                       const Wording& w) {
    const std::string name = name_of(argv, w);
    if (out.status.signaled && out.status.signal == out.forwarded_signal) {
        // Its output says nothing of why: it got the signal this process got.
        return Error::other(
            fmt::format("{} ended by {}{}", name, signals::name(out.status.signal), w.suffix));
    }
    // A signal this process did not pass on gives -1, as in "foo failed (exit -1): ..."; the
    // suffix appears only in the Status and forwarded-signal forms.
    const int code = out.status.code_or_minus1();
    switch (w.detail) {
    case Wording::Detail::ExitAndStderr:
        return Error::other(fmt::format("{} failed (exit {}): {}", name, code, trimmed(out.err)));
    case Wording::Detail::ExitAndBothOutputs:
        return Error::other(fmt::format("{} failed (exit {}):\nstdout: {}\nstderr: {}", name, code,
                                        trimmed(out.out), trimmed(out.err)));
    case Wording::Detail::Stderr:
        return Error::other(fmt::format("{} failed: {}", name, trimmed(out.err)));
    case Wording::Detail::LabelAndStderr:
        return Error::other(fmt::format("{}: {}", name, trimmed(out.err)));
    case Wording::Detail::Status:
        break;
    }
    return Error::other(
        fmt::format("{} failed ({}){}", name, describe_status(out.status), w.suffix));
}

namespace {

Result<ProcessOutput> checked(Runner& runner, const Command& given, const Wording& w,
                              RunResult (Runner::*entry)(const Command&)) {
    // A copy, so the caller's command is untouched; a target the command already has beats the
    // wording's.
    Command cmd = given;
    if (cmd.log_target.empty()) {
        cmd.log_target = w.log_target;
    }
    // The member pointer dispatches virtually, so a PlanRecorder's run records while its query
    // runs for real.
    auto ran = (runner.*entry)(cmd);
    if (!ran) {
        return std::unexpected(describe_failure(cmd.argv, ran.error(), w));
    }
    if (!ran->success()) {
        return std::unexpected(describe_failure(cmd.argv, *ran, w));
    }
    return std::move(*ran);
}

} // namespace

Result<ProcessOutput> run_checked(Runner& runner, const Command& cmd, const Wording& w) {
    return checked(runner, cmd, w, &Runner::run);
}

Result<ProcessOutput> query_checked(Runner& runner, const Command& cmd, const Wording& w) {
    return checked(runner, cmd, w, &Runner::query);
}

std::string describe_status(const ExitStatus& s) {
    if (!s.signaled) {
        return fmt::format("exit status: {}", s.code);
    }
    // sigabbrev_np gives nullptr for a number with no name; 9 becomes "signal: 9 (SIGKILL)".
    const char* abbrev = ::sigabbrev_np(s.signal);
    if (abbrev == nullptr) {
        return fmt::format("signal: {}", s.signal);
    }
    return fmt::format("signal: {} (SIG{})", s.signal, abbrev);
}

} // namespace vl::process
