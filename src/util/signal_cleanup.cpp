/*
 * Removes registered files when SIGINT, SIGTERM or SIGHUP arrives, then lets the signal act as it
 * would have. Registration claims a free slot in a fixed table, copies the name, and publishes it
 * with the name pointer stored last. The first live registration installs the handler and the last
 * one to go restores the saved dispositions. The handler unlinks every slot whose name is set,
 * puts back the signal's previous disposition and raises it again. Every change to the shared
 * table and counter happens inside BlockSignals, so the handler cannot interrupt it halfway.
 */
#include "util/signal_cleanup.hpp"

#include <array>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vl::signal_cleanup {

namespace {

// The order here is the index order of g_saved and g_caught.
constexpr std::array<int, 3> k_signals{SIGINT, SIGTERM, SIGHUP};
// When all slots are taken, Registration keeps m_slot at -1 and registers nothing.
constexpr std::size_t k_slots = 32;

// One registered file. The handler reads the entries while the program may be
// changing them, so every field is a lock-free atomic and `name` is set last.
struct Entry {
    std::atomic<int> dirfd{-1};
    std::atomic<const char*> name{nullptr};
    std::atomic<bool> used{false};
};

std::array<Entry, k_slots> g_entries;
// Copies of the names, so that the caller's strings may move.
std::array<std::string, k_slots> g_names;
// Dispositions in effect before the handler was installed, restored by restore_handlers or by the
// handler itself.
std::array<struct sigaction, k_signals.size()> g_saved{};
// False for a signal that was SIG_IGN at install time; its disposition is never touched.
std::array<bool, k_signals.size()> g_caught{};
// Live registrations; changed only while the signals are blocked.
int g_registered = 0;

extern "C" void remove_registered(int sig) {
    // unlinkat, sigaction and raise may overwrite errno in the code the signal interrupted.
    int saved_errno = errno;
    for (auto& e : g_entries) {
        const char* name = e.name.load();
        int dirfd = e.dirfd.load();
        // A null name marks a free slot, or one being filled or cleared; because name is stored
        // last, dirfd is already set once it is non-null.
        if (name != nullptr) {
            ::unlinkat(dirfd, name, 0);
        }
    }
    // Putting back the previous disposition first makes the re-raise take that course instead of
    // re-entering this handler.
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        if (k_signals[i] == sig) {
            ::sigaction(sig, &g_saved[i], nullptr);
        }
    }
    errno = saved_errno;
    // Delivered once this handler returns (the signal is blocked while it runs).
    ::raise(sig);
}

void install_handlers() {
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        struct sigaction current {};
        ::sigaction(k_signals[i], nullptr, &current);
        g_caught[i] = current.sa_handler != SIG_IGN;
        if (!g_caught[i]) {
            continue;
        }
        // All three signals are blocked while the handler runs, so a second one cannot start
        // another pass over the table.
        struct sigaction sa {};
        sa.sa_handler = remove_registered;
        sigemptyset(&sa.sa_mask);
        for (int s : k_signals) {
            sigaddset(&sa.sa_mask, s);
        }
        ::sigaction(k_signals[i], &sa, &g_saved[i]);
    }
}

void restore_handlers() {
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        if (g_caught[i]) {
            ::sigaction(k_signals[i], &g_saved[i], nullptr);
        }
    }
}

} // namespace

Registration::Registration(int dirfd, const std::string& name) {
    // The first free slot is taken; blocking keeps the handler from seeing a slot half filled.
    BlockSignals blocked;
    for (std::size_t i = 0; i < k_slots; ++i) {
        if (!g_entries[i].used.load()) {
            m_slot = static_cast<int>(i);
            break;
        }
    }
    if (m_slot < 0) {
        return;
    }
    // Handlers are installed only on the change from 0 to 1 registrations.
    if (g_registered++ == 0) {
        install_handlers();
    }
    Entry& e = g_entries[static_cast<std::size_t>(m_slot)];
    // The copy must be in place before its c_str() pointer is published.
    g_names[static_cast<std::size_t>(m_slot)] = name;
    e.used.store(true);
    e.dirfd.store(dirfd);
    e.name.store(g_names[static_cast<std::size_t>(m_slot)].c_str());
}

Registration::~Registration() {
    if (m_slot < 0) {
        return;
    }
    BlockSignals blocked;
    Entry& e = g_entries[static_cast<std::size_t>(m_slot)];
    // The name is cleared first so the handler skips the entry before its other fields change.
    e.name.store(nullptr);
    e.dirfd.store(-1);
    e.used.store(false);
    if (--g_registered == 0) {
        restore_handlers();
    }
}

BlockSignals::BlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : k_signals) {
        sigaddset(&set, s);
    }
    ::sigprocmask(SIG_BLOCK, &set, &m_saved);
}

BlockSignals::~BlockSignals() { ::sigprocmask(SIG_SETMASK, &m_saved, nullptr); }

} // namespace vl::signal_cleanup
