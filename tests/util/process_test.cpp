/*
 * These tests exercise vl::process::run on real programs, checking captured stdout and stderr, the
 * exit code or terminating signal, and bytes fed on stdin. They also check where output goes under
 * each setting and how spawn failures are worded with the os text. A Command holds argv plus the
 * in, input and out settings. run returns either a result with out, err and status, or a RunError
 * naming the stage that failed.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "util/process.hpp"

using namespace vl::process;

namespace {

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    auto r = run({{"sh", "-c", "printf out; printf err >&2; exit 3"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_FALSE(r->status.signaled);
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->status.code_or_minus1(), 3);
    EXPECT_FALSE(r->success());
}

TEST(Process, ReportsASignalAsMinusOne) {
    // The shell kills itself, so the status records SIGTERM and code_or_minus1 gives -1.
    auto r = run({{"sh", "-c", "kill -TERM $$"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->status.signaled);
    EXPECT_EQ(r->status.signal, SIGTERM);
    EXPECT_EQ(r->status.code_or_minus1(), -1);
    EXPECT_EQ(r->forwarded_signal, 0) << "the signal did not come through this process";
}

TEST(Process, FeedsGivenBytesOnStdinThenEndOfFile) {
    // The first cat drains the input up to end of file, so the second cat finds nothing. The input
    // has no newline, so only echo adds one.
    Command c{{"sh", "-c", "cat; echo; cat"}};
    c.in = Input::Bytes;
    c.input = "secret-no-newline";
    auto r = run(c);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "secret-no-newline\n");
}

TEST(Process, DefaultStdinIsEmpty) {
    // Without Input::Bytes, stdin reaches end of file at once, so cat prints nothing and exits 0.
    auto r = run({{"cat"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "");
    EXPECT_TRUE(r->success());
}

TEST(Process, ReadsLargeOutputOnBothStreamsWithoutDeadlock) {
    // Far more than a pipe buffer on each stream, interleaved.
    auto r = run({{"sh", "-c",
                   "i=0; while [ $i -lt 2000 ]; do echo 0123456789012345678901234567890123456789; "
                   "echo e0123456789012345678901234567890123456789 >&2; i=$((i+1)); done"}});
    ASSERT_TRUE(r.has_value());
    // Each stdout line is 40 digits plus a newline, 41 bytes. Stderr lines are one byte longer
    // because of the leading e.
    EXPECT_EQ(r->out.size(), 2000u * 41);
    EXPECT_EQ(r->err.size(), 2000u * 42);
}

TEST(Process, LargeInputTheProgramNeverReadsIsNotAnError) {
    // 1 MiB is fed to a program that exits at once. The unread stdin must not turn the run into an
    // error.
    std::string big(1 << 20, 'x');
    Command c{{"true"}};
    c.in = Input::Bytes;
    c.input = big;
    auto r = run(c);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->success());
}

TEST(Process, MissingProgramIsASpawnErrorWithTheOsText) {
    auto r = run({{"vorlune-no-such-program"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, RunError::Stage::Spawn);
    EXPECT_EQ(r.error().describe("vorlune-no-such-program"),
              "spawn vorlune-no-such-program: No such file or directory (os error 2)");
}

TEST(Process, ArgumentsReachTheProgramVerbatim) {
    vl::test::TempDir tmp;
    vl::test::FakeBin bin(tmp / "bin");
    bin.add("recorder");
    // The spaces, the empty argument, $HOME and * reach argv unexpanded, because no shell runs the
    // recorder.
    auto r = run({{(tmp / "bin" / "recorder").string(), "a b", "", "--x=$HOME", "*"}});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(bin.calls().size(), 1u);
    EXPECT_EQ(bin.calls()[0], (std::vector<std::string>{"recorder", "a b", "", "--x=$HOME", "*"}));
}

TEST(Process, InheritedOutputIsNotCaptured) {
    Command c{{"sh", "-c", "echo to-null; echo kept >&2"}};
    // Output::Null discards stdout, while stderr is still captured.
    c.out = Output::Null;
    auto r = run(c);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "kept\n");
}

// Standard output sent to standard error lands where standard error goes,
// even when that is captured itself.
TEST(Process, OutputSentToStandardErrorFollowsIt) {
    Command c{{"sh", "-c", "echo out; echo err >&2"}};
    // Output::Stderr joins stdout to stderr, so both lines arrive in err in the order they were
    // written.
    c.out = Output::Stderr;
    auto r = run(c);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "out\nerr\n");
}

TEST(Process, JoinUsesSingleSpaces) {
    EXPECT_EQ(join({"sgdisk", "--zap-all", "/dev/sda"}), "sgdisk --zap-all /dev/sda");
}

} // namespace
