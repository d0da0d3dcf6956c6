#include "util/signals.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace vl::signals {

namespace {

constexpr std::array k_signals = {SIGINT, SIGTERM, SIGHUP};

// Written by the handler; sig_atomic_t is the only type it may store to.
volatile sig_atomic_t g_signal = 0;
volatile sig_atomic_t g_noted = 0;
volatile sig_atomic_t g_child = 0;

int g_depth = 0;
std::array<struct sigaction, k_signals.size()> g_saved{};

extern "C" void note_deferred_signal(int sig) {
    int saved_errno = errno;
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
    errno = saved_errno;
}

} // namespace

DeferTermination::DeferTermination() {
    if (g_depth++ > 0) {
        return;
    }
    g_signal = 0;
    g_noted = 0;
    struct sigaction sa {};
    sa.sa_handler = note_deferred_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : k_signals) {
        sigaddset(&sa.sa_mask, sig); // one handler at a time
    }
    // Restarted system calls: work in progress (library calls included) goes
    // on undisturbed until it reaches a point where it looks.
    sa.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        sigaction(k_signals[i], nullptr, &g_saved[i]);
        if (g_saved[i].sa_handler != SIG_IGN) {
            sigaction(k_signals[i], &sa, nullptr);
        }
    }
}

DeferTermination::~DeferTermination() {
    if (--g_depth > 0) {
        return;
    }
    g_child = 0;
    for (std::size_t i = 0; i < k_signals.size(); ++i) {
        sigaction(k_signals[i], &g_saved[i], nullptr);
    }
    int sig = g_signal;
    g_signal = 0;
    g_noted = 0;
    if (sig != 0) {
        std::fflush(stdout);
        std::fflush(stderr);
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
    const char* abbrev = ::sigabbrev_np(sig);
    return fail("interrupted by SIG{}", abbrev ? abbrev : std::to_string(sig));
}

unsigned long noted_count() {
    return static_cast<unsigned long>(g_noted);
}

void forward_to(pid_t child) {
    g_child = child;
}

} // namespace vl::signals
