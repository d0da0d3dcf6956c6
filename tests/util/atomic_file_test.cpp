// Atomic replacement: temp names, permission bits, messages, and that the
// temporary is flushed before the rename and the directory after it.
#include <gtest/gtest.h>

#include <filesystem>

#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

#include "support/support.hpp"
#include "util/atomic_file.hpp"
#include "util/atomic_file_testing.hpp"

namespace {

namespace fs = std::filesystem;
namespace af = vl::atomic_file;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// Stages into the directory of `dst` under the name of `tmp` and commits, as
// every writer of boot files does; a directory that cannot be opened is worded
// "{what}: {os error}".
template <class Stage>
vl::Result<void> replace(const std::string& dst, const std::string& tmp, const std::string& what,
                         Stage&& stage) {
    // A bare file name such as "vmlinuz" has an empty parent, so the current directory is opened
    // instead.
    const fs::path p(dst);
    auto dir = vl::dir::open(p.parent_path().empty() ? "." : p.parent_path().string());
    if (!dir) {
        // Only a failure to open the directory gets the caller's `what` as context. Staging and
        // commit errors are passed back as the staging code worded them.
        return std::unexpected(dir.error().context(what));
    }
    // The handle's path is set to the parent exactly as written in dst. For a bare name this is
    // empty, not the "." that was opened.
    dir->path = p.parent_path().string();
    // The stage callback gets names relative to the opened directory only. For dst "/t/vmlinuz"
    // and tmp "/t/vmlinuz.vltmp" it receives "vmlinuz" and "vmlinuz.vltmp". Any directory part of
    // tmp is dropped, so the temporary always sits beside the target.
    auto staged = stage(*dir, p.filename().string(), fs::path(tmp).filename().string());
    if (!staged) {
        return std::unexpected(staged.error());
    }
    // commit renames the temporary over the target. The flush test below shows that it also
    // flushes the directory after the rename.
    return staged->commit();
}

// The context reads "copy {src} -> {tmp}", which is the text CopyWriteChmodAndRenameMessages
// expects when the source is missing.
vl::Result<void> copy_replace(const std::string& src, const std::string& dst,
                              const std::string& tmp, mode_t mode) {
    return replace(dst, tmp, "copy " + src + " -> " + tmp,
                   [&](const vl::dir::DirFd& dir, const std::string& name, const std::string& t) {
                       return af::stage_copy(dir, src, name, t, mode);
                   });
}

// Works like copy_replace but stages the bytes of content, and its open-error context names only
// the temporary.
vl::Result<void> write_replace(const std::string& dst, std::string_view content,
                               const std::string& tmp, mode_t mode) {
    return replace(dst, tmp, "write " + tmp,
                   [&](const vl::dir::DirFd& dir, const std::string& name, const std::string& t) {
                       return af::stage_write(dir, content, name, t, mode);
                   });
}

// Resolves a descriptor to its path through its /proc/self/fd link. The error code is swallowed,
// so a failure yields an empty path and a failed comparison, not an exception.
std::string fd_path(int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// temp_path swaps only the last extension for the one given, or appends it when there is none. For
// example, "initramfs.img.sig" keeps ".img" and becomes "initramfs.img.vltmp".
TEST(AtomicFile, TempPathReplacesTheExtension) {
    struct Case {
        std::string path, tmp;
    };
    const Case cases[] = {
        {"/b/vorlune/A/initramfs.img", "/b/vorlune/A/initramfs.vltmp"}, // extension replaced
        {"/b/vorlune/A/vmlinuz", "/b/vorlune/A/vmlinuz.vltmp"},         // appended
        {"/g/10_vorlune", "/g/10_vorlune.vltmp"},
        {"/b/vorlune-initramfs.img.sig", "/b/vorlune-initramfs.img.vltmp"}, // last extension only
        {"rel/x", "rel/x.vltmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(af::temp_path(c.path, "vltmp"), c.tmp);
    }
}

TEST(AtomicFile, FlushesTheTemporaryBeforeTheRenameAndTheDirectoryAfter) {
    TempDir t;
    const std::string dst = (t / "vmlinuz").string();
    const std::string tmp = (t / "vmlinuz.vltmp").string();
    const std::string src = (t / "src").string();
    write_file(dst, "old");
    write_file(src, "new content");
    struct Flush {
        std::string path;
        std::string dst_content;
    };
    std::vector<Flush> flushes;
    {
        // The override receives every fsync the replacement makes. Recording dst's content at each
        // call shows whether the rename had already happened at that point.
        af::ScopedFsyncOverride hook([&](int fd) -> vl::Result<void> {
            flushes.push_back({fd_path(fd), read_file(dst)});
            return {};
        });
        ASSERT_TRUE(copy_replace(src, dst, tmp, 0640));
    }
    // Exactly two flushes happen: one on the temporary's descriptor and one on the directory's.
    ASSERT_EQ(flushes.size(), 2u);
    EXPECT_EQ(flushes[0].path, tmp);               // the temporary, complete ...
    EXPECT_EQ(flushes[0].dst_content, "old");      // ... before the rename
    // The second flush resolves to the temporary directory itself, and by then dst already holds
    // the new content.
    EXPECT_EQ(flushes[1].path, t.path().string()); // then the directory
    EXPECT_EQ(flushes[1].dst_content, "new content");
    EXPECT_EQ(read_file(dst), "new content");
    // The mode 0640 requested at staging is what the target carries after the rename.
    EXPECT_EQ(fs::status(dst).permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(tmp));

    flushes.clear();
    {
        af::ScopedFsyncOverride hook([&](int fd) -> vl::Result<void> {
            // snippet does not exist before this write, so its existence is checked before reading
            // it.
            flushes.push_back({fd_path(fd), fs::exists(dst) ? read_file(dst) : ""});
            return {};
        });
        ASSERT_TRUE(write_replace((t / "snippet").string(), "#!/bin/sh\n",
                                  (t / "snippet.vltmp").string(), 0755));
    }
    ASSERT_EQ(flushes.size(), 2u);
    EXPECT_EQ(flushes[0].path, (t / "snippet.vltmp").string());
    EXPECT_EQ(flushes[1].path, t.path().string());
}

TEST(AtomicFile, FlushFailuresAreReportedAndStopTheReplacement) {
    TempDir t;
    const std::string dst = (t / "f").string();
    const std::string tmp = (t / "f.vltmp").string();
    write_file(dst, "old");
    {
        af::ScopedFsyncOverride hook(
            [](int) -> vl::Result<void> { return std::unexpected(vl::Error::io(EIO)); });
        auto r = write_replace(dst, "new", tmp, 0644);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "sync " + tmp + ": Input/output error (os error 5)");
    }
    EXPECT_EQ(read_file(dst), "old"); // not renamed over the target
    EXPECT_FALSE(fs::exists(tmp));    // and not left behind

    // calls counts the fsyncs. Failing only the second one lets the temporary's flush and the
    // rename succeed, so only the directory flush fails.
    int calls = 0;
    {
        af::ScopedFsyncOverride hook([&](int) -> vl::Result<void> {
            return ++calls == 2 ? std::unexpected(vl::Error::io(EIO)) : vl::Result<void>{};
        });
        auto r = write_replace(dst, "new", tmp, 0644);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "sync " + t.path().string() + ": Input/output error (os error 5)");
    }
    // The rename had already been done when the directory flush failed, so the target holds the
    // new content although an error was returned.
    EXPECT_EQ(read_file(dst), "new");
}

TEST(AtomicFile, CopyWriteChmodAndRenameMessages) {
    TempDir t;
    const std::string missing = (t / "missing").string();
    const std::string dst = (t / "d").string();
    // The missing source fails at the copy, and the message carries the context built in
    // copy_replace.
    auto r = copy_replace(missing, dst, dst + ".vltmp", 0644);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "copy " + missing + " -> " + dst + ".vltmp: No such file or directory (os error 2)");

    const std::string nodir = (t / "no" / "x").string();
    // t/no does not exist, so opening the parent fails inside replace and the message gets the
    // "write {tmp}" context.
    r = write_replace(nodir, "x", nodir + ".vltmp", 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "write " + nodir + ".vltmp: No such file or directory (os error 2)");

    // Renaming a file over a non-empty directory fails.
    fs::create_directories(t / "busy" / "inside");
    const std::string busy = (t / "busy").string();
    r = write_replace(busy, "x", busy + ".vltmp", 0755);
    ASSERT_FALSE(r);
    // Only the prefix is fixed. The os text after it is not checked.
    EXPECT_TRUE(r.error().message().starts_with("rename " + busy + ".vltmp -> " + busy + ": "))
        << r.error().message();
    // Even after a failed rename the temporary does not remain.
    EXPECT_FALSE(fs::exists(busy + ".vltmp"));
}

TEST(AtomicFile, TheTemporaryIsCreatedAfreshAndNeverThroughALink) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> plant; // what sits at the temporary's name
    };
    const Case cases[] = {
        {"a link to another file",
         [](const TempDir& t) { fs::create_symlink(t / "victim", t / "f.vltmp"); }},
        {"a dangling link",
         [](const TempDir& t) { fs::create_symlink(t / "nowhere", t / "f.vltmp"); }},
        {"a hard link to another file",
         [](const TempDir& t) { fs::create_hard_link(t / "victim", t / "f.vltmp"); }},
        {"a longer stale temporary",
         [](const TempDir& t) { write_file(t / "f.vltmp", std::string(4096, 'x')); }},
    };
    // Each planted object is tried with both staging routes, write and copy, each in a fresh
    // directory.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool copy : {false, true}) {
            TempDir t;
            write_file(t / "victim", "precious", 0600);
            write_file(t / "src", "new");
            // The victim exists before planting, so the symlink and hard link point at real
            // content that must survive.
            c.plant(t);
            const std::string dst = (t / "f").string();
            auto r = copy ? copy_replace((t / "src").string(), dst, dst + ".vltmp", 0755)
                          : write_replace(dst, "new", dst + ".vltmp", 0755);
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(read_file(dst), "new");
            // symlink_status does not follow links, so this shows dst is a regular file and not
            // the planted link renamed into place.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst)));
            // An unchanged victim, both its content and its 0600 mode, shows nothing was written
            // or chmodded through a link.
            EXPECT_EQ(read_file(t / "victim"), "precious");
            EXPECT_EQ(fs::status(t / "victim").permissions(), fs::perms(0600));
            // The dangling link's target was never created through it.
            EXPECT_FALSE(fs::exists(t / "nowhere"));
            // Nothing remains at the temporary's name, not even a link.
            EXPECT_FALSE(fs::exists(fs::symlink_status(t / "f.vltmp")));
        }
    }
}

TEST(AtomicFile, AStagedTemporaryIsRemovedUnlessCommitted) {
    TempDir t;
    auto dir = vl::dir::open(t.path().string());
    ASSERT_TRUE(dir);
    {
        // This staged object goes out of scope at the end of the block without a commit, and that
        // must delete the temporary.
        auto staged = af::stage_write(*dir, "abandoned", "f", "f.vltmp", 0644);
        ASSERT_TRUE(staged) << staged.error().message();
        EXPECT_EQ(staged->tmp_path(), (t / "f.vltmp").string());
        EXPECT_EQ(read_file(t / "f.vltmp"), "abandoned");
    }
    EXPECT_FALSE(fs::exists(t / "f.vltmp"));
    // The target was never created, because no rename happened.
    EXPECT_FALSE(fs::exists(t / "f"));

    auto staged = af::stage_write(*dir, "kept", "f", "f.vltmp", 0644);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->commit());
    // Assigning over the committed object destroys it. f must still read "kept" afterwards, so
    // that cleanup leaves a committed file alone.
    staged = af::stage_write(*dir, "next", "g", "g.vltmp", 0644); // the committed one is let go
    EXPECT_EQ(read_file(t / "f"), "kept");
}

TEST(AtomicFile, ASignalRemovesTheTemporaryAndEndsTheProcessWithIt) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        TempDir t;
        // The staging runs in a forked child, so the signal ends the child rather than the test
        // runner.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto dir = vl::dir::open(t.path().string());
            auto staged = af::stage_write(*dir, "partial", "f", "f.vltmp", 0644);
            // Exit code 3 marks a setup failure and keeps it distinct from the signal path.
            if (!staged || !fs::exists(t / "f.vltmp")) {
                ::_exit(3);
            }
            ::raise(sig);
            ::_exit(4); // not reached: the signal ends the process
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The child must end by the signal itself, not by a normal exit after cleaning up.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        // No destructor ran in a process ended by a signal, yet the temporary is gone.
        EXPECT_FALSE(fs::exists(t / "f.vltmp"));
    }
}

} // namespace
