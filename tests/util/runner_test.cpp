// One wording for every failed run, the dry-run recorder and the checked run.
#include "util/runner.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "support/fake_runner.hpp"

namespace vl::process {
namespace {

using Argv = std::vector<std::string>;
using W = Wording;

using test::ended;
using test::killed;

TEST(Wording, ProgramsThatEndedUnsuccessfully) {
    const Argv argv{"sgdisk", "--zap-all", "/dev/sd\xff"};
    struct Case {
        ProcessOutput out;
        Wording w;
        std::string expected;
    } cases[] = {
        // the program alone, its trimmed standard error
        {ended(2, "x", " bad \n"), {}, "sgdisk failed (exit 2): bad"},
        // a signal reads as exit -1
        {killed(SIGKILL),
         {.name = W::Name::ProgramAndArgs},
         "sgdisk --zap-all /dev/sd\xef\xbf\xbd failed (exit -1): "},
        // both outputs, each on a line of its own
        {ended(1, " o\n", "e\xff"),
         {.name = W::Name::ProgramAndArgs, .detail = W::Detail::ExitAndBothOutputs},
         "sgdisk --zap-all /dev/sd\xef\xbf\xbd failed (exit 1):\nstdout: o\nstderr: e\xef\xbf\xbd"},
        // no exit code
        {ended(1, "", "no pool\n"),
         {.name = W::Name::ProgramAndArgs, .detail = W::Detail::Stderr},
         "sgdisk --zap-all /dev/sd\xef\xbf\xbd failed: no pool"},
        // a fixed label instead of the program
        {ended(1, "", "no pool\n"),
         {.detail = W::Detail::LabelAndStderr, .label = "zpool get bootfs"},
         "zpool get bootfs: no pool"},
        // how the program ended, then a suffix
        {ended(3, "", ""),
         {.detail = W::Detail::Status, .suffix = "; again"},
         "sgdisk failed (exit status: 3); again"},
        {killed(SIGKILL), {.detail = W::Detail::Status}, "sgdisk failed (signal: 9 (SIGKILL))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_failure(argv, c.out, c.w).message(), c.expected);
    }
}

// A program that got the signal this process got and passed on says so, in
// every form; a signal from elsewhere keeps the form's own wording.
TEST(Wording, ProgramsEndedByAForwardedSignal) {
    const Argv argv{"zfs", "destroy", "p/a"};
    auto forwarded = [](int sig) {
        ProcessOutput out = killed(sig);
        out.forwarded_signal = sig;
        return out;
    };
    struct Case {
        ProcessOutput out;
        Wording w;
        std::string expected;
    } cases[] = {
        {forwarded(SIGTERM), {}, "zfs ended by SIGTERM"},
        {forwarded(SIGINT), {.name = W::Name::ProgramAndArgs}, "zfs destroy p/a ended by SIGINT"},
        {forwarded(SIGHUP),
         {.name = W::Name::ProgramAndArgs, .detail = W::Detail::Stderr},
         "zfs destroy p/a ended by SIGHUP"},
        {forwarded(SIGTERM),
         {.detail = W::Detail::LabelAndStderr, .label = "zpool get bootfs"},
         "zpool get bootfs ended by SIGTERM"},
        {forwarded(SIGTERM), {.detail = W::Detail::ExitAndBothOutputs}, "zfs ended by SIGTERM"},
        // the suffix still says what stays in place
        {forwarded(SIGTERM),
         {.detail = W::Detail::Status, .suffix = "; the snippet is in place"},
         "zfs ended by SIGTERM; the snippet is in place"},
        // killed by another signal than the one passed on: its own wording
        {[] {
             ProcessOutput out = killed(SIGKILL);
             out.forwarded_signal = SIGTERM;
             return out;
         }(),
         {.detail = W::Detail::Stderr},
         "zfs failed: "},
        // a program that caught the signal and exited keeps its exit code and output
        {[] {
             ProcessOutput out = ended(1, "", "caught\n");
             out.forwarded_signal = SIGTERM;
             return out;
         }(),
         {},
         "zfs failed (exit 1): caught"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_failure(argv, c.out, c.w).message(), c.expected);
    }
}

// A program not started because a signal was noted: what happened, in words,
// whatever the wording of the other failures.
TEST(Wording, ProgramsNotStartedAfterASignal) {
    const Argv argv{"mount", "-o", "remount,rw", "/esp"};
    const RunError interrupted{RunError::Stage::Interrupted, EINTR, SIGTERM};
    for (const Wording& w :
         {Wording{}, Wording{.install_hint = true}, Wording{.start_verb = "run"},
          Wording{.name = W::Name::ProgramAndArgs, .detail = W::Detail::Stderr}}) {
        EXPECT_EQ(describe_failure(argv, interrupted, w).message(),
                  "interrupted by SIGTERM before running mount");
    }
    EXPECT_EQ((RunError{RunError::Stage::Interrupted, EINTR, SIGHUP}).describe("zfs"),
              "interrupted by SIGHUP before running zfs");
}

TEST(Wording, RunsThatCouldNotStartOrFinish) {
    const Argv argv{"mdadm", "--stop"};
    const RunError spawn{RunError::Stage::Spawn, ENOENT};
    const RunError wait{RunError::Stage::Wait, EINTR};
    EXPECT_EQ(describe_failure(argv, spawn, {}).message(),
              "spawn mdadm: No such file or directory (os error 2)");
    EXPECT_EQ(describe_failure(argv, spawn, {.install_hint = true}).message(),
              "spawn mdadm: No such file or directory (os error 2) (is mdadm installed?)");
    // the hint concerns starting only
    EXPECT_EQ(describe_failure(argv, wait, {.install_hint = true}).message(),
              "wait mdadm: Interrupted system call (os error 4)");
    const Error run = describe_failure(argv, wait, {.start_verb = "run"});
    EXPECT_EQ(run.message(), "run mdadm: Interrupted system call (os error 4)");
    // Worded by the caller's verb, the system error stays the cause.
    ASSERT_TRUE(run.cause());
    EXPECT_EQ(run.cause()->code, EINTR);
}

TEST(PlanRecorder, RecordsInOrderAndRunsNothing) {
    test::FakeRunner real;
    PlanRecorder plan(real);
    auto a = run_checked(plan, Command({"/nonexistent/a", "x"}), {});
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->out.empty());
    ASSERT_TRUE(run_checked(plan, Command({"b"}), {}).has_value());
    EXPECT_EQ(plan.planned(), (std::vector<Argv>{{"/nonexistent/a", "x"}, {"b"}}));
    EXPECT_TRUE(real.calls().empty());
}

TEST(PlanRecorder, KeepsChangeStepsInOrderWithTheCommands) {
    test::FakeRunner real;
    PlanRecorder plan(real);
    Runner& runner = plan;
    bool made = false;
    ASSERT_TRUE(run_checked(runner, Command({"zfs", "snapshot", "-r", "p/a@s"}), {}).has_value());
    ASSERT_TRUE(runner.change("recursive clone of the p/a subtree -> p/b", [&]() -> Result<void> {
        made = true;
        return {};
    }));
    ASSERT_TRUE(runner.change({}, [&]() -> Result<void> {
        made = true;
        return {};
    })); // a change without a plan line
    ASSERT_TRUE(run_checked(runner, Command({"sync"}), {}).has_value());
    EXPECT_EQ(plan.planned(), (std::vector<Argv>{{"zfs", "snapshot", "-r", "p/a@s"},
                                                 {"recursive clone of the p/a subtree -> p/b"},
                                                 {"sync"}}));
    EXPECT_FALSE(made);
}

// A dry run sees what the real run sees: its queries run, and a change's
// read-only checks (its rehearsal) run and can refuse.
TEST(PlanRecorder, RunsQueriesAndRehearsalsForReal) {
    test::FakeRunner real;
    real.then_exit(0, "", "rpool/ROOT/a\n");
    PlanRecorder plan(real);
    auto listed = query_checked(plan, Command({"zfs", "list", "-H", "-o", "name"}), {});
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->out, "rpool/ROOT/a\n");
    EXPECT_EQ(real.calls(), (std::vector<Argv>{{"zfs", "list", "-H", "-o", "name"}}));
    EXPECT_TRUE(plan.planned().empty()) << "a query is no step of the plan";

    int rehearsed = 0;
    auto refused = plan.change(
        "open the container", [] { return Result<void>{}; },
        [&]() -> Result<void> {
            ++rehearsed;
            return fail("open keyfile /k: wrong passphrase");
        });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "open keyfile /k: wrong passphrase");
    EXPECT_EQ(rehearsed, 1);
    EXPECT_TRUE(plan.planned().empty()) << "a refused change is not planned";
}

// The system runner makes every change and runs no rehearsal.
TEST(SystemRunner, MakesChangesWithoutRehearsing) {
    bool made = false;
    bool rehearsed = false;
    auto r = system_runner().change(
        "step",
        [&]() -> Result<void> {
            made = true;
            return {};
        },
        [&]() -> Result<void> {
            rehearsed = true;
            return {};
        });
    ASSERT_TRUE(r);
    EXPECT_TRUE(made);
    EXPECT_FALSE(rehearsed);
}

// A command with a plan line shows that line in the plan, not its argv.
TEST(PlanRecorder, ShowsACommandsPlanLine) {
    test::FakeRunner real;
    PlanRecorder plan(real);
    Command cmd({"cryptsetup", "luksAddKey", "/dev/sdb", "/dev/mapper/secret"});
    cmd.planned_as = "cryptsetup luksAddKey /dev/sdb <new-key>";
    ASSERT_TRUE(run_checked(plan, cmd, {}));
    EXPECT_EQ(plan.planned(), (std::vector<Argv>{{"cryptsetup luksAddKey /dev/sdb <new-key>"}}));
}

TEST(RunChecked, PassesOutputOnAndWordsFailures) {
    test::FakeRunner fake;
    fake.then_exit(0, "", "out");
    fake.then_exit(5, "bad");
    fake.then(std::unexpected(RunError{RunError::Stage::Spawn, ENOENT}));
    EXPECT_EQ(run_checked(fake, Command({"zfs", "list"}), {})->out, "out");
    EXPECT_EQ(run_checked(fake, Command({"zfs", "list"}), {}).error().message(),
              "zfs failed (exit 5): bad");
    EXPECT_EQ(run_checked(fake, Command({"zfs", "list"}), {}).error().message(),
              "spawn zfs: No such file or directory (os error 2)");
    EXPECT_EQ(fake.calls().size(), 3u);
}

} // namespace
} // namespace vl::process
