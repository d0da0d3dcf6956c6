#include "util/signals.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vl::signals {

namespace {

constexpr std::array k_signals = {SIGINT, SIGTERM, SIGHUP};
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
int g_registered = 0;

// Written by the handler; sig_atomic_t is the only type it may store to.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_noted = 0;
volatile sig_atomic_t g_child = 0;
// Read by the handler: inside a DeferTermination scope it only notes.
volatile sig_atomic_t g_depth = 0;

// Scopes of either kind alive; the handlers are installed while it is not 0.
int g_scopes = 0;
std::array<struct sigaction, k_signals.size()> g_saved{};
std::array<bool, k_signals.size()> g_caught{};

void remove_registered() {
    for (auto& e : g_entries) {
        const char* name = e.name.load();
        int dirfd = e.dirfd.load();
        if (name != nullptr) {
            ::unlinkat(dirfd, name, 0);
        }
    }
}

extern "C" void on_signal(int sig) {
    int saved_errno = errno;
    if (g_depth > 0) {
        if (g_signal == 0) {
            g_signal = sig;
        }
        if (g_noted < 1000000) {
            g_noted = g_noted + 1;
        }
        pid_t child = g_child;
        if (child > 0) {
            ::kill(child, sig);
        }
    } else {
        remove_registered();
        for (std::size_t i = 0; i < k_signals.size(); ++i) {
            if (k_signals[i] == sig) {
                ::sigaction(sig, &g_saved[i], nullptr);
            }
        }
        // Delivered once this handler returns (the signal is blocked while it runs).
        ::raise(sig);
    }
    errno = saved_errno;
}

// Called with the signals blocked.
void scope_begins() {
    if (g_scopes++ > 0) {
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : k_signals) {
        sigaddset(&sa.sa_mask, sig); // one handler at a time
    }
    // Restarted system calls: work in progress (library calls included) goes
    // on undisturbed until it reaches a point where it looks.
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        ::sigaction(k_signals[i], nullptr, &g_saved[i]);
        g_caught[i] = g_saved[i].sa_handler != SIG_IGN;
        if (g_caught[i]) {
            ::sigaction(k_signals[i], &sa, nullptr);
        }
    }
}

// Called with the signals blocked.
void scope_ends() {
    if (--g_scopes > 0) {
        return;
    }
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        if (g_caught[i]) {
            ::sigaction(k_signals[i], &g_saved[i], nullptr);
        }
    }
}

} // namespace

Registration::Registration(int dirfd, const std::string& name) {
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
    if (g_registered++ == 0) {
        scope_begins();
    }
    Entry& e = g_entries[static_cast<std::size_t>(m_slot)];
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
    e.name.store(nullptr);
    e.dirfd.store(-1);
    e.used.store(false);
    if (--g_registered == 0) {
        scope_ends();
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

BlockSignals::~BlockSignals() {
    ::sigprocmask(SIG_SETMASK, &m_saved, nullptr);
}

DeferTermination::DeferTermination() {
    BlockSignals blocked;
    if (g_depth == 0) {
        g_signal = 0;
        g_noted = 0;
    }
    g_depth = g_depth + 1;
    scope_begins();
}

DeferTermination::~DeferTermination() {
    int sig = 0;
    {
        BlockSignals blocked;
        g_depth = g_depth - 1;
        if (g_depth == 0) {
            g_child = 0;
            sig = g_signal;
            g_signal = 0;
            g_noted = 0;
        }
        scope_ends();
    }
    if (sig != 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        // With files still registered the handler removes them first.
        ::raise(sig);
    }
}

int pending() {
    return g_signal;
}

Result<void> check() {
    int sig = g_signal;
    if (sig == 0) {
        return {};
    }
    return fail("interrupted by {}", name(sig));
}

std::string name(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return abbrev ? fmt::format("SIG{}", abbrev) : std::to_string(sig);
}

unsigned long noted_count() {
    return static_cast<unsigned long>(g_noted);
}

void forward_to(pid_t child) {
    g_child = child;
}

} // namespace vl::signals
