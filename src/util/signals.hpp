// SIGINT, SIGTERM and SIGHUP while work runs that owns things outside this
// process. Two kinds of scope share one set of handlers, installed while any
// scope lives and restored when the last one ends:
// - DeferTermination, for work that must unwind (staged secrets, device
//   mappings, mounts): the signal is noted, the work unwinds through its
//   destructors, and only then does the process end with the signal's status.
// - Registration, for temp files that must not outlive an interrupted run:
//   outside any DeferTermination scope the handler removes every registered
//   file and lets the signal take its previous course (for the default
//   action: the process ends with the signal's status). Inside one, the files
//   are left to the unwinding work, and are removed when the outermost scope
//   ends the process while they are still registered.
// Scopes of both kinds nest in any order. A signal that was ignored when the
// first scope began stays ignored.
#pragma once

#include <csignal>
#include <string>

#include <sys/types.h>

#include "util/error.hpp"

namespace vl::signals {

// Keeps the file `name` in the directory `dirfd` registered for removal for
// the lifetime of the object. Both must stay valid while it is registered.
// Removal never follows a link (unlinkat). Up to 32 files at a time; beyond
// that, further files are simply not registered.
class Registration {
  public:
    Registration(int dirfd, const std::string& name);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

  private:
    int m_slot = -1;
};

// Blocks SIGINT, SIGTERM and SIGHUP for its lifetime, so that creating a file
// and registering it happen together.
class BlockSignals {
  public:
    BlockSignals();
    ~BlockSignals();
    BlockSignals(const BlockSignals&) = delete;
    BlockSignals& operator=(const BlockSignals&) = delete;

  private:
    sigset_t m_saved{};
};

// While an object lives, SIGINT, SIGTERM and SIGHUP do not end the process.
// The handler does nothing but note the first of them and pass it on to the
// program that process::run is waiting for (see Command::forward_signals).
// The work notices through check() or through its program's failure and
// unwinds. When the outermost scope ends, the previous dispositions come back
// and a noted signal is raised again, after flushing standard output and
// standard error, so that the process ends as the signal would have ended it.
// Scopes nest; a signal that was ignored when the outermost scope began stays
// ignored. Declare the scope before the resources it protects, so that they
// are released before it ends.
class DeferTermination {
  public:
    DeferTermination();
    ~DeferTermination();
    DeferTermination(const DeferTermination&) = delete;
    DeferTermination& operator=(const DeferTermination&) = delete;
};

// The signal noted since the outermost scope began, or 0.
int pending();

// Fails with "interrupted by {SIGNAL}" (e.g. "interrupted by SIGTERM") when a
// signal is pending, so that the work stops before its next step.
Result<void> check();

// The signal's name as messages show it ("SIGTERM"), or its number when it has none.
std::string name(int sig);

// For the process runner. How many signals were noted since the outermost
// scope began: a change across a spawn means one arrived before the child's
// id was known.
unsigned long noted_count();

// For the process runner: the program that noted signals are passed on to,
// 0 for none. Cleared before the child is reaped, so that its id is never
// signalled after it could belong to another process.
void forward_to(pid_t child);

} // namespace vl::signals
