// Deferred termination: inside a scope SIGINT, SIGTERM and SIGHUP are noted
// and passed on to the running program; the process ends with the signal
// only after the scope has unwound. Each case runs in a child process.
#include "util/signals.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <optional>

#include "support/forked.hpp"
#include "support/support.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/runner.hpp"

namespace vl {
namespace {

using test::Forked;
using test::read_file;
using test::TempDir;
using test::wait_for_file;

// Writes `text` to `path` from the child (no gtest there).
void note(const std::filesystem::path& path, const std::string& text) {
    test::write_file(path, text);
}

TEST(DeferTermination, SignalIsPassedOnAndEndsTheProcessAfterTheScope) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        TempDir tmp;
        Forked child([&] {
            signals::DeferTermination deferred;
            Defer cleanup([&] { note(tmp / "cleaned-up", "yes"); });
            // The shell marks that it runs, then becomes the program that blocks.
            process::Command blocking(
                {"/bin/sh", "-c", "echo > " + (tmp / "running").string() + "; exec /bin/sleep 60"});
            auto ran = process::run(blocking);
            note(tmp / "ran",
                 ran ? fmt::format("signaled={} signal={} forwarded={}", ran->status.signaled,
                                   ran->status.signal, ran->forwarded_signal)
                     : ran.error().describe("sh"));
            if (ran) {
                note(tmp / "worded", process::describe_failure(blocking.argv, *ran, {}).message());
            }
            // Once a signal is noted, no further program starts...
            auto next = process::run(process::Command({"/bin/true"}));
            note(tmp / "next", next ? "started" : next.error().describe("/bin/true"));
            note(tmp / "check", signals::check() ? "go on" : signals::check().error().message());
            // ...except clean-up work, which runs undisturbed.
            process::Command cleanup_cmd(
                {"/bin/sh", "-c", "echo ran > " + (tmp / "shielded").string()});
            cleanup_cmd.forward_signals = false;
            (void)process::run(cleanup_cmd);
        });
        ASSERT_TRUE(wait_for_file(tmp / "running"));
        ::kill(child.pid(), sig);
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << sig << ": exited " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(read_file(tmp / "ran"),
                  fmt::format("signaled=true signal={} forwarded={}", sig, sig))
            << "the program got the signal and the runner returned";
        EXPECT_EQ(read_file(tmp / "worded"),
                  fmt::format("/bin/sh ended by {}", signals::name(sig)));
        EXPECT_EQ(read_file(tmp / "next"),
                  fmt::format("interrupted by {} before running /bin/true", signals::name(sig)));
        EXPECT_EQ(read_file(tmp / "check"),
                  fmt::format("interrupted by SIG{}", ::sigabbrev_np(sig)));
        EXPECT_EQ(read_file(tmp / "shielded"), "ran\n");
        EXPECT_EQ(read_file(tmp / "cleaned-up"), "yes") << "the scope unwound first";
    }
}

TEST(DeferTermination, NestedScopesEndTheProcessOnceAtTheOutermostEnd) {
    TempDir tmp;
    const std::string out_file = (tmp / "stdout").string();
    Forked child([&] {
        std::freopen(out_file.c_str(), "w", stdout);
        {
            signals::DeferTermination outer;
            {
                signals::DeferTermination inner;
                ::raise(SIGTERM);
                note(tmp / "in-inner", std::to_string(signals::pending()));
            }
            note(tmp / "after-inner", std::to_string(signals::pending()));
            std::fputs("buffered output", stdout); // flushed before the process ends
        }
        note(tmp / "after-outer", "reached");
    });
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(read_file(tmp / "in-inner"), std::to_string(SIGTERM));
    EXPECT_EQ(read_file(tmp / "after-inner"), std::to_string(SIGTERM));
    EXPECT_FALSE(std::filesystem::exists(tmp / "after-outer"));
    EXPECT_EQ(read_file(out_file), "buffered output");
}

TEST(DeferTermination, QuietScopeRestoresDispositionsAndIgnoredSignalsStayIgnored) {
    TempDir tmp;
    Forked child([&] {
        std::signal(SIGHUP, SIG_IGN);
        {
            signals::DeferTermination deferred;
            ::raise(SIGHUP); // ignored before the scope: still ignored, not noted
            note(tmp / "pending", std::to_string(signals::pending()));
        }
        struct sigaction term {
        }, hup{};
        sigaction(SIGTERM, nullptr, &term);
        sigaction(SIGHUP, nullptr, &hup);
        note(tmp / "after", fmt::format("term default={} hup ignored={}",
                                        term.sa_handler == SIG_DFL, hup.sa_handler == SIG_IGN));
    });
    int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(tmp / "pending"), "0");
    EXPECT_EQ(read_file(tmp / "after"), "term default=true hup ignored=true");
}

// Deferred termination and files registered for removal share one set of
// handlers: whatever the order in which their scopes begin and end, a signal
// ends the process with its status and removes the files still registered.
TEST(DeferTermination, NestsWithFilesRegisteredForRemovalInAnyOrder) {
    struct Case {
        const char* what;
        std::function<void(int dirfd)> body; // ends by raising SIGTERM or returning
        bool removed;                        // the registered file is gone afterwards
    };
    const std::vector<Case> cases = {
        {"signal in a deferring scope inside a registration",
         [](int dirfd) {
             signals::Registration reg(dirfd, "staged");
             signals::DeferTermination deferred;
             ::raise(SIGTERM);
         },
         true},
        {"signal after a deferring scope that ended before the registration",
         [](int dirfd) {
             std::optional<signals::DeferTermination> deferred{std::in_place};
             signals::Registration reg(dirfd, "staged");
             deferred.reset();
             ::raise(SIGTERM);
         },
         true},
        {"signal after both ended, the deferring scope first",
         [](int dirfd) {
             std::optional<signals::DeferTermination> deferred{std::in_place};
             std::optional<signals::Registration> reg{std::in_place, dirfd, "staged"};
             deferred.reset();
             reg.reset();
             ::raise(SIGTERM);
         },
         false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        test::write_file(tmp / "staged", "x");
        Forked child([&] {
            auto dir = sys::open(tmp.path().string(), O_RDONLY | O_DIRECTORY);
            c.body(dir->get());
            note(tmp / "survived", "yes");
        });
        int status = child.wait();
        ASSERT_TRUE(WIFSIGNALED(status)) << c.what << ": exited " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGTERM) << c.what;
        EXPECT_EQ(std::filesystem::exists(tmp / "staged"), !c.removed) << c.what;
        EXPECT_FALSE(std::filesystem::exists(tmp / "survived")) << c.what;
    }
}

} // namespace
} // namespace vl
