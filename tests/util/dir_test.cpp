// Directories held by descriptor: children opened without following links,
// the lock on the directory itself, bounded reads of regular files.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "support/forked.hpp"
#include "support/support.hpp"
#include "util/dir.hpp"
#include "util/signals.hpp"

namespace {

namespace fs = std::filesystem;
using vl::test::TempDir;
using vl::test::write_file;

// The cases run in order on one root, so the second "made" opens the directory the first one
// created.
TEST(Dir, ChildrenAreRealDirectoriesNeverLinks) {
    TempDir t;
    fs::create_directories(t / "elsewhere");
    fs::create_symlink(t / "elsewhere", t / "linked");
    fs::create_symlink(t / "nowhere", t / "dangling");
    write_file(t / "file", "x");
    auto root = vl::dir::open(t.path().string());
    ASSERT_TRUE(root);
    struct Case {
        std::string name;
        bool create;
        std::string message; // empty: opens
    };
    const std::string base = t.path().string() + "/";
    const Case cases[] = {
        {"made", true, ""}, // created
        {"made", true, ""}, // and opened again
        {"absent", false, "open " + base + "absent: No such file or directory (os error 2)"},
        {"linked", true, "open " + base + "linked: is a symbolic link — refusing to follow it"},
        {"dangling", true, "open " + base + "dangling: is a symbolic link — refusing to follow it"},
        {"file", true, "open " + base + "file: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        // With create set, a missing child is made and then opened. Links and non-directories are
        // refused whatever create says.
        auto d = vl::dir::open_child(*root, c.name, c.create);
        if (c.message.empty()) {
            ASSERT_TRUE(d) << d.error().message();
            // The child's path is the root's path joined with the name.
            EXPECT_EQ(d->path, base + c.name);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(t / c.name)));
        } else {
            ASSERT_FALSE(d) << c.name;
            EXPECT_EQ(d.error().message(), c.message);
        }
    }
    // Nothing was created through the dangling link, and nothing was made inside the directory the
    // other link points to.
    EXPECT_FALSE(fs::exists(t / "nowhere"));
    EXPECT_TRUE(fs::is_empty(t / "elsewhere"));
}

// The lock is an flock on the directory's own descriptor.
TEST(Dir, TheLockIsOnTheDirectoryItselfAndHeldUntilClosed) {
    TempDir t;
    const std::string path = t.path().string();
    {
        auto held = vl::dir::open_locked(path);
        ASSERT_TRUE(held) << held.error().message();
        vl::Fd other(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
        // A second descriptor on the same directory cannot take the lock without blocking.
        EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "a second run would wait";
        EXPECT_TRUE(fs::is_empty(t.path())) << "no lock file";
    }
    // When held leaves its scope, its descriptor is closed and the flock goes with it.
    vl::Fd other(::open(path.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << "released with its descriptor";

    // A missing directory fails at open, before any lock is tried.
    auto missing = vl::dir::open_locked(path + "/absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "open " + path + "/absent: No such file or directory (os error 2)");
}

TEST(Dir, ASignalEndsTheWaitForTheLock) {
    // Inside a deferring scope (as every run that changes things holds one)
    // SIGINT, SIGTERM and SIGHUP are only noted: the wait must notice them
    // rather than go on until the holder lets go.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::sigabbrev_np(sig));
        TempDir t;
        fs::create_directories(t / "locked");
        const std::string path = (t / "locked").string();
        auto holder = vl::dir::open_locked(path);
        ASSERT_TRUE(holder) << holder.error().message();
        vl::test::Forked child([&] {
            // The copy of the holder's descriptor: the lock stays the parent's.
            holder->fd.reset();
            // Inside this scope the signals are only noted, so open_locked's wait has to check for
            // them itself.
            vl::signals::DeferTermination deferred;
            // The marker lets the parent send the signal only once the child is about to wait.
            write_file(t / "waiting", "");
            auto got = vl::dir::open_locked(path);
            // The child records either success or the error message for the parent to compare.
            write_file(t / "result", got ? "locked" : got.error().message());
        });
        ASSERT_TRUE(vl::test::wait_for_file(t / "waiting"));
        ::kill(child.pid(), sig);
        // Given time to end by itself; then the holder lets go, so that a
        // run that kept waiting takes the lock and says so.
        for (int i = 0; i < 200 && !fs::exists(t / "result"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Assigning an error drops the held handle, which closes its descriptor and releases the
        // lock.
        holder = std::unexpected(vl::Error::other("released"));
        int status = child.wait();
        // A child that kept waiting would have written "locked" here, so this text shows the wait
        // ended on the signal.
        EXPECT_EQ(vl::test::read_file(t / "result"),
                  "lock " + path + ": interrupted by SIG" + ::sigabbrev_np(sig));
        // After reporting, the child must still end by the signal it was sent.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
    }
}

// What a path names, links followed; what names nothing is neither.
TEST(Dir, FileTypesFollowLinks) {
    TempDir dir;
    const std::string file = (dir / "file").string();
    const std::string sub = (dir / "sub").string();
    write_file(file, "x", 0600);
    fs::create_directory(sub);
    fs::create_symlink(file, dir / "to-file");
    fs::create_symlink(sub, dir / "to-sub");
    fs::create_symlink(dir / "missing", dir / "dangling");
    struct Case {
        std::string path;
        bool regular;
        bool directory;
    } cases[] = {
        {file, true, false},
        {sub, false, true},
        {(dir / "to-file").string(), true, false},
        {(dir / "to-sub").string(), false, true},
        {(dir / "dangling").string(), false, false},
        {(dir / "missing").string(), false, false},
        {"/dev/null", false, false},
        {file + std::string(1, '\0') + "x", false, false},
        {sub + std::string(1, '\0'), false, false},
    };
    for (const auto& c : cases) {
        // /dev/null is a character device, so it is neither a regular file nor a directory.
        EXPECT_EQ(vl::dir::is_regular_file(c.path), c.regular) << c.path;
        EXPECT_EQ(vl::dir::is_directory(c.path), c.directory) << c.path;
    }
}

TEST(Dir, ReadRegularReadsUpToTheBoundAndNoFurther) {
    TempDir t;
    write_file(t / "ok", "0123456789");
    // The bound is inclusive: the 10-byte file is read with a bound of 10 and refused with a bound
    // of 9.
    auto r = vl::dir::read_regular(AT_FDCWD, (t / "ok").string(), 10);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "0123456789");
    r = vl::dir::read_regular(AT_FDCWD, (t / "ok").string(), 9);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "larger than 9 bytes — refusing to read it");
    r = vl::dir::read_regular(AT_FDCWD, (t / "absent").string(), 9);
    ASSERT_FALSE(r);
    // A missing file keeps its os code, ENOENT.
    EXPECT_EQ(r.error().os_code(), ENOENT);
}

} // namespace
