// Files that must not outlive an interrupted run. While at least one file is
// registered, SIGINT, SIGTERM and SIGHUP are caught: the handler removes every
// registered file and then lets the signal take its previous course (for the
// default action: the process ends with the signal's status). A signal that
// was ignored when the first file was registered stays ignored.
#pragma once

#include <csignal>
#include <string>

namespace vl::signal_cleanup {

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

} // namespace vl::signal_cleanup
