// The one way this program runs other programs: an argument vector (never a
// shell), looked up through PATH, waited for. A non-zero exit is data; each
// caller words its own messages.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vl::process {

enum class Input {
    Null,    // /dev/null
    Inherit, // this process's standard input
    Bytes,   // `Command::input` through a pipe, then end of file
};

enum class Output {
    Capture, // collected into ProcessOutput
    Inherit, // this process's stream
    Null,    // /dev/null
    Stderr,  // this process's standard error (for standard output: keeps it for a document)
};

struct Command {
    Command() = default;
    Command(std::vector<std::string> args) : argv(std::move(args)) {}

    std::vector<std::string> argv; // argv[0] is the program, found through PATH
    Input in = Input::Null;
    // Bytes for Input::Bytes; not copied, so secrets stay in the caller's wiped buffer.
    std::string_view input;
    Output out = Output::Capture;
    Output err = Output::Capture;
    // Inside a signals::DeferTermination scope: a noted SIGINT, SIGTERM or
    // SIGHUP is passed on to the program, and once one is noted the program is
    // not started at all (RunError::Stage::Interrupted). Clean-up
    // programs (closing a mapping, unmounting) set this to false: they still
    // run, undisturbed, after a signal.
    bool forward_signals = true;
    // The logger target of the "running: {command line}" debug line that a
    // runner writes as it starts the program; none when empty.
    std::string_view log_target = {};
    // How a dry run's plan shows the command when its own line would mislead
    // (a mapping or a staged key that a dry run does not make): empty for
    // the command line itself.
    std::string planned_as = {};
};

// How a finished program ended.
struct ExitStatus {
    bool signaled = false;
    int code = 0;   // exit code when not signaled
    int signal = 0; // terminating signal when signaled
    bool success() const { return !signaled && code == 0; }
    // The exit code, or -1 when a signal ended the program.
    int code_or_minus1() const { return signaled ? -1 : code; }
};

struct ProcessOutput {
    ExitStatus status;
    std::string out; // raw bytes (decode with text::lossy_utf8)
    std::string err;
    // The signal this process passed on to the program while it ran (see
    // Command::forward_signals), 0 for none.
    int forwarded_signal = 0;
    bool success() const { return status.success(); }
};

// Which step of running a program failed, with the OS error.
struct RunError {
    // Interrupted: the program was not started because a signal was noted
    // (os_code EINTR, `signal` the signal).
    enum class Stage { Spawn, WriteStdin, Read, Wait, Interrupted };
    Stage stage = Stage::Spawn;
    int os_code = 0;
    int signal = 0;
    // "spawn {program}: {os error}", "write stdin to {program}: ...",
    // "read output of {program}: ...", "wait {program}: ...",
    // "interrupted by {SIGNAL} before running {program}".
    std::string describe(std::string_view program) const;
};

// Runs the command to completion.
std::expected<ProcessOutput, RunError> run(const Command& cmd);

// The argument vector joined by single spaces (for logs and messages).
std::string join(const std::vector<std::string>& argv);

} // namespace vl::process
