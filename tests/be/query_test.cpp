// The read side of boot environments: time stamps, the one-shot marker, the
// running environment and the listing, over a fake zfs/zpool.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include "be/marker.hpp"
#include "be/query.hpp"
#include "support/env.hpp"
#include "support/fake_pool.hpp"

namespace be = vl::be;
using vl::test::FakeDataset;
using vl::test::FakePool;
using vl::test::ScopedEnv;
using vl::test::TempDir;

namespace {

// Returns a clock frozen at the given count of seconds since the epoch; the lambda captures the
// count by value, so the clock outlives the argument and every call yields the same instant.
be::Clock at(std::int64_t seconds) {
    return
        [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
}

// Each case feeds a frozen clock to utc_now_iso8601 and compares the whole string. The table
// covers the century rules: 2000 is divisible by 400 and keeps February 29, 2100 is divisible by
// 100 only and skips it, and 2104 is an ordinary leap year again.
TEST(BeTime, UtcNowFormatsTheClock) {
    struct Case {
        std::int64_t seconds;
        const char* expected;
    };
    // The pair 4107542399 and 4107542400 differ by one second, so together they check the rollover
    // from February 28 straight to March 1 in a non-leap century year.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},            // the epoch
        {-86400 * 365, "1970-01-01T00:00:00Z"}, // a clock before the epoch counts as the epoch
        {951825600, "2000-02-29T12:00:00Z"},    // leap day of a year divisible by 400
        {946684799, "1999-12-31T23:59:59Z"},    // last second of a year
        {1796869805, "2026-12-10T02:30:05Z"},   // the format's own example
        {4107542399, "2100-02-28T23:59:59Z"},   // 2100 is no leap year...
        {4107542400, "2100-03-01T00:00:00Z"},   // ...so March follows February 28
        {4233715750, "2104-02-29T08:09:10Z"},   // a leap day after 2100
    };
    for (const auto& c : cases) {
        // Streaming the raw seconds after the check puts the input in the failure message, since
        // the table rows carry no name.
        EXPECT_EQ(be::utc_now_iso8601(at(c.seconds)), c.expected) << c.seconds;
    }
}

// iso8601_utc takes signed seconds directly rather than a clock, so a time before the epoch is
// formatted as such instead of being held at the epoch as utc_now_iso8601 does above.
TEST(BeTime, FormatsYearsBeyondTheSystemClock) {
    EXPECT_EQ(be::iso8601_utc(253402300799), "9999-12-31T23:59:59Z"); // the last four-digit year
    EXPECT_EQ(be::iso8601_utc(-62135596800), "0001-01-01T00:00:00Z"); // padded to four digits
}

// Each case writes the marker into a fresh ESP and checks read_once_next: the value after a
// leading be= is trimmed of spaces and a CR, only the first such line counts, and an empty value
// still comes back as a present, empty name.
TEST(BeMarker, ReadsTheFirstBeLine) {
    struct Case {
        // Left unset, the case writes no file at all, which must read as none rather than as an
        // error.
        std::optional<std::string> content; // none: no marker file
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        // the written_at line first, then a name surrounded by spaces
        {"written_at=2026-12-10T02:30:05Z\nbe=  rpool/ROOT/next  \n", "rpool/ROOT/next"},
        // the marker as boot-next writes it
        {"be=rpool/ROOT/a\nwritten_at=x\nwritten_by=vorlune-install/0.0.1\n", "rpool/ROOT/a"},
        // only the first be= line counts
        {"be=rpool/ROOT/a\nbe=rpool/ROOT/b\n", "rpool/ROOT/a"},
        // CR LF line ends
        {"be=rpool/ROOT/a\r\nwritten_at=x\r\n", "rpool/ROOT/a"},
        // an empty name is still a name
        {"be=\n", ""},
        // no be= line
        {"written_at=x\nwritten_by=y\n", std::nullopt},
        // be= must begin the line
        {" be=rpool/ROOT/a\n", std::nullopt},
        // no marker file
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The fstab points at a file that is never created and mount_unit_dirs is empty, so
        // nothing says the ESP belongs elsewhere; that is what lets the no-file case read as none
        // (see the missing-marker test further down).
        be::Context ctx{.esp = dir.path().string(),
                        .fstab = (dir / "no-fstab").string(),
                        .mount_unit_dirs = {}};
        if (c.content) {
            vl::test::write_file(dir / "vorlune/once.next", *c.content);
        }
        // A successful read holds an optional name; the ASSERT stops the case before the value is
        // touched when the read failed.
        auto read = be::read_once_next(ctx);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, c.expected) << c.content.value_or("(no file)");
    }
}

// What destroy and gc protect must not vanish because the marker is odd:
// one that is there but cannot be read as the tool writes it is an error.
TEST(BeMarker, AMarkerThatCannotBeReadIsAnErrorNeverNone) {
    namespace fs = std::filesystem;
    // plant builds the odd file-system object at or above the marker's place before the read;
    // message is compared after its placeholders are filled in.
    struct Case {
        const char* what;
        std::function<void(const fs::path& esp)> plant;
        std::string message; // {M} stands for the marker's path, {E} for the ESP's
    };
    // Every case must fail with an exact message, never fall back to none, so gc and destroy
    // cannot lose the one-shot target they protect.
    const Case cases[] = {
        {"a directory",
         [](const fs::path& esp) { fs::create_directories(esp / "vorlune/once.next"); },
         "read {M}: not a regular file — refusing to read it"},
        {"a FIFO (no hang)",
         [](const fs::path& esp) {
             // mkfifo needs the parent directory to exist, so it is created first; the read must
             // see the FIFO is not a regular file before opening it, or it would block waiting for
             // a writer.
             fs::create_directories(esp / "vorlune");
             ASSERT_EQ(::mkfifo((esp / "vorlune/once.next").c_str(), 0644), 0);
         },
         "read {M}: not a regular file — refusing to read it"},
        {"a link to a marker elsewhere",
         [](const fs::path& esp) {
             // The link's target holds a valid marker, so only a refusal to follow the link keeps
             // rpool/ROOT/x from coming back as the answer.
             vl::test::write_file(esp.parent_path() / "elsewhere", "be=rpool/ROOT/x\n");
             fs::create_directories(esp / "vorlune");
             fs::create_symlink(esp.parent_path() / "elsewhere", esp / "vorlune/once.next");
         },
         "read {M}: is a symbolic link — refusing to follow it"},
        {"a link at the marker's directory",
         [](const fs::path& esp) {
             // Here the directory holding the marker is the link, not the file; the error names
             // the open of the ESP's vorlune directory, so each component on the way is checked,
             // not only the last.
             vl::test::write_file(esp.parent_path() / "other/once.next", "be=rpool/ROOT/x\n");
             fs::create_directories(esp);
             fs::create_directory_symlink(esp.parent_path() / "other", esp / "vorlune");
         },
         "open {E}/vorlune: is a symbolic link — refusing to follow it"},
        {"a byte that is not UTF-8",
         [](const fs::path& esp) {
             // The reported index 14 is the byte offset within the whole file: "be=" is 3 bytes
             // and "rpool/ROOT/" 11 more, so the bad byte sits at 14.
             vl::test::write_file(esp / "vorlune/once.next", "be=rpool/ROOT/\xff\n");
         },
         "{M} is not UTF-8: invalid utf-8 sequence of 1 bytes from index 14"},
        {"larger than 64 KiB",
         [](const fs::path& esp) {
             // The file is 16 bytes of valid be= line plus 65536 filler bytes, 65552 in all; the
             // first line alone would parse, so only the size limit can reject it.
             vl::test::write_file(esp / "vorlune/once.next",
                                  "be=rpool/ROOT/x\n" + std::string(64 * 1024, '#'));
         },
         "read {M}: larger than 65536 bytes — refusing to read it"},
        {"an ESP path that is a file", [](const fs::path& esp) { vl::test::write_file(esp, ""); },
         "open {E}: Not a directory (os error 20)"},
    };
    // A fresh TempDir per case keeps files planted by one case out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path esp = dir / "esp";
        be::Context ctx{
            .esp = esp.string(), .fstab = (dir / "no-fstab").string(), .mount_unit_dirs = {}};
        c.plant(esp);
        auto read = be::read_once_next(ctx);
        // On an unexpected success the stream shows what was read, or "(none)" for an empty
        // optional.
        ASSERT_FALSE(read) << read->value_or("(none)");
        std::string expected = c.message;
        // Each pass replaces the first remaining placeholder and searches again from the start
        // until none is left.
        for (auto at = expected.find("{M}"); at != std::string::npos; at = expected.find("{M}")) {
            // marker_path is the ESP joined with vorlune/once.next, as the path test below shows
            // for the default ESP.
            expected.replace(at, 3, ctx.marker_path());
        }
        for (auto at = expected.find("{E}"); at != std::string::npos; at = expected.find("{E}")) {
            expected.replace(at, 3, esp.string());
        }
        EXPECT_EQ(read.error().message(), expected);
    }
}

// No marker means nothing armed only where the ESP that would hold it is
// there: mounted, or not expected at that place at all.
TEST(BeMarker, AMissingMarkerCountsOnlyWhenTheEspIsThereOrNotExpected) {
    // {E} stands for the ESP's mount point, {M} for the marker, {F} for the
    // fstab and {T} for the mount table.
    const std::string k_mounted = "36 25 8:1 / {E} rw,relatime - vfat /dev/md0 rw\n";
    // This table mounts something at /boot/efi only, so whatever ESP the case uses counts as not
    // mounted.
    const std::string k_other = "36 25 8:1 / /boot/efi rw,relatime - vfat /dev/sda1 rw\n";
    // An fstab line whose second field is the ESP: this is what makes the ESP expected, and a
    // missing marker an error while it is not mounted.
    const std::string k_listed = "UUID=1234-ABCD  {E}  vfat  umask=0077  0  1\n";
    struct Case {
        const char* what;
        std::optional<std::string> mountinfo; // none: the table cannot be read
        std::optional<std::string> fstab;     // none: no fstab
        // Whether the ESP directory itself is created before the read.
        bool esp_dir;
        std::string message;             // empty: no marker, nothing armed
        std::optional<std::string> unit; // {U}: a mount unit; none: no unit
    };
    // The unit writes spaces around = and a trailing slash on Where, and still counts as mounting
    // the ESP, as the unit cases that expect an error show.
    const std::string k_unit = "[Unit]\nDescription=ESP\n\n[Mount]\nWhat=/dev/md0\n"
                               "Where = {E}/\nType=vfat\n";
    // In the case with a commented fstab line, the "# {E}" line is ignored, so the ESP is not
    // expected there and a missing marker is simply none.
    const Case cases[] = {
        {"mounted, no marker", k_mounted, k_listed, true, ""},
        {"mounted, no fstab", k_mounted, std::nullopt, true, ""},
        {"not expected there: no fstab", k_other, std::nullopt, false, ""},
        {"not expected there: fstab mounts other places", k_other,
         "/dev/sda2 / ext4 defaults 0 1\n# {E} vfat\n/dev/sda1 /boot/efi vfat defaults 0 2\n", true,
         ""},
        {"listed but not mounted", k_other, k_listed, true,
         "{E} is not mounted, though {F} mounts it there: {M} cannot be checked (mount {E} and "
         "try again)"},
        {"listed with a trailing slash, the directory missing", k_other,
         "UUID=1234-ABCD {E}/ vfat defaults 0 1\n", false,
         "{E} is not mounted, though {F} mounts it there: {M} cannot be checked (mount {E} and "
         "try again)"},
        {"listed, the mount table unreadable", std::nullopt, k_listed, true,
         "cannot tell whether {E} is mounted (read {T}: No such file or directory (os error 2)), "
         "though {F} mounts it there: {M} cannot be checked"},
        {"a mount unit mounts it, not mounted", k_other, std::nullopt, true,
         "{E} is not mounted, though {U} mounts it there: {M} cannot be checked (mount {E} and "
         "try again)",
         k_unit},
        {"a mount unit mounts it, mounted", k_mounted, std::nullopt, true, "", k_unit},
        {"a mount unit mounts another place", k_other, std::nullopt, true, "",
         "[Mount]\nWhat=/dev/md0\nWhere=/boot/efi\n# Where={E}\n"},
        {"Where= outside [Mount]", k_other, std::nullopt, true, "",
         "[Unit]\nWhere={E}\n[Install]\nWantedBy=local-fs.target\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        // Each case gets its own mount table, fstab and unit directory inside the temp directory,
        // so no host file can decide the outcome.
        be::Context ctx{.esp = (dir / "esp").string(),
                        .mountinfo = (dir / "mountinfo").string(),
                        .fstab = (dir / "fstab").string(),
                        .mount_unit_dirs = {(dir / "units").string()}};
        // The unit file sits in the one directory listed in mount_unit_dirs; {U} in messages
        // stands for this path.
        const std::string unit_path = (dir / "units/esp.mount").string();
        auto fill = [&](std::string text) {
            const std::pair<std::string, std::string> places[] = {{"{E}", ctx.esp},
                                                                  {"{M}", ctx.marker_path()},
                                                                  {"{F}", ctx.fstab},
                                                                  {"{T}", ctx.mountinfo},
                                                                  {"{U}", unit_path}};
            for (const auto& [key, value] : places) {
                // The next search starts after the value just inserted, so a value that happens to
                // contain the key is not rewritten again.
                for (auto at = text.find(key); at != std::string::npos;
                     at = text.find(key, at + value.size())) {
                    text.replace(at, key.size(), value);
                }
            }
            return text;
        };
        // Each file is written only when the case gives it; the unreadable-table case relies on
        // the mount table never being created, which yields the os error 2 in its message.
        if (c.mountinfo) {
            vl::test::write_file(ctx.mountinfo, fill(*c.mountinfo));
        }
        if (c.fstab) {
            vl::test::write_file(ctx.fstab, fill(*c.fstab));
        }
        if (c.esp_dir) {
            std::filesystem::create_directories(ctx.esp);
        }
        if (c.unit) {
            vl::test::write_file(unit_path, fill(*c.unit));
        }
        auto read = be::read_once_next(ctx);
        // An empty expected message marks a case that must succeed with no marker, i.e. nothing
        // armed.
        if (c.message.empty()) {
            ASSERT_TRUE(read) << read.error().message();
            EXPECT_EQ(*read, std::nullopt);
            continue;
        }
        ASSERT_FALSE(read);
        // The expected message goes through fill too, so the paths in it match this case's temp
        // directory.
        EXPECT_EQ(read.error().message(), fill(c.message));
    }
}

// Both functions answer whether a table mounts exactly the given path. For mountinfo the mount's
// root field must be / and the mount point must match whole, so /esp/sub, /esp2 and a bind of /esp
// at /mnt do not count; for fstab the second field is compared after a trailing slash is dropped,
// comments are skipped and CR LF ends are accepted.
TEST(BeMountTables, MountPointsAsTheKernelAndFstabWriteThem) {
    struct Case {
        const char* what;
        std::string table;
        bool mountinfo; // a mount table, else an fstab
        bool expected;
    };
    const Case cases[] = {
        {"mounted", "36 25 8:1 / /esp rw - vfat /dev/md0 rw\n", true, true},
        {"below it only", "36 25 8:1 / /esp/sub rw - vfat /dev/md0 rw\n", true, false},
        {"a longer name", "36 25 8:1 / /esp2 rw - vfat /dev/md0 rw\n", true, false},
        {"the root of the mount is not the mount point", "36 25 8:1 /esp /mnt rw - vfat x rw\n",
         true, false},
        {"an escaped space", "36 25 8:1 / /my\\040esp rw - vfat x rw\n", true, false},
        {"a short line", "36 25 8:1 /\n", true, false},
        {"listed", "/dev/md0 /esp vfat defaults 0 2\n", false, true},
        {"tabs and a trailing slash", "/dev/md0\t/esp/\tvfat\tdefaults\n", false, true},
        {"a comment", "#/dev/md0 /esp vfat defaults 0 2\n", false, false},
        {"an indented comment", "  # /dev/md0 /esp vfat\n", false, false},
        {"one field", "/esp\n", false, false},
        {"CR LF", "/dev/md0 /esp vfat defaults 0 2\r\n", false, true},
        {"an escaped space elsewhere", "/dev/md0 /e\\040sp vfat defaults\n", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case picks the parser by its mountinfo flag and always asks about /esp.
        EXPECT_EQ(c.mountinfo ? be::mountinfo_mounts(c.table, "/esp")
                              : be::fstab_mounts(c.table, "/esp"),
                  c.expected);
    }
    // The escaped forms that failed against /esp match a path with a real space, so \040 is
    // decoded before comparing, in both formats.
    EXPECT_TRUE(be::mountinfo_mounts("36 25 8:1 / /my\\040esp rw - vfat x rw\n", "/my esp"));
    EXPECT_TRUE(be::fstab_mounts("/dev/md0 /e\\040sp vfat defaults\n", "/e sp"));
}

TEST(BeMarker, PathIsTheEspJoinedWithVorluneOnceNext) {
    // A default Context yields /esp/vorlune/once.next, so its ESP defaults to /esp.
    EXPECT_EQ(be::Context{}.marker_path(), "/esp/vorlune/once.next");
}

// The fixture supplies pool and dir; pointing mountinfo at a missing file makes every test below
// decide the running environment from the zfs listing unless it writes a table.
class BeQuery : public vl::test::FakePoolTest {
  protected:
    // A mount table that is not there: the running environment comes from zfs.
    be::Context ctx{.mountinfo = (dir / "no-mountinfo").string()};
};

// Only a dataset whose mountpoint is / and which is mounted counts, so a, b and b's snapshot are
// told apart by the mounted column alone.
TEST_F(BeQuery, RunningIsTheDatasetMountedAtRoot) {
    // Every environment has mountpoint=/; only the running one is mounted.
    pool.set_datasets({{.name = "rpool"},
                       {.name = "rpool/ROOT", .mountpoint = "none"},
                       {.name = "rpool/ROOT/a"},
                       {.name = "rpool/ROOT/b", .mounted = "yes"},
                       {.name = "rpool/ROOT/b@s", .mountpoint = "-", .mounted = "-"}});
    auto r = be::running_be(vl::process::system_runner(), ctx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "rpool/ROOT/b");
    // Finding the running environment from zfs takes exactly this one listing call.
    EXPECT_EQ(pool.call_lines(),
              std::vector<std::string>{"zfs list -H -o name,mountpoint,mounted"});
}

// When the last mount at / in the table is zfs, its source is the answer and zfs is not asked at
// all; only when / is not zfs does the zfs listing decide.
TEST_F(BeQuery, RunningIsTheZfsRootOfTheMountTableWhateverItsMountpoint) {
    // Mounted by the initramfs with mountpoint=legacy; another environment
    // claims / in zfs's own listing.
    pool.set_datasets({{.name = "rpool/ROOT/legacy", .mountpoint = "legacy", .mounted = "yes"},
                       {.name = "rpool/ROOT/other", .mounted = "yes"}});
    vl::test::write_file(dir / "mountinfo",
                         "1 0 0:2 / / rw - rootfs rootfs rw\n"
                         "25 1 0:24 / / rw,relatime shared:1 - zfs rpool/ROOT/legacy rw,xattr\n"
                         "26 25 0:25 / /var rw shared:2 - zfs rpool/ROOT/legacy/var rw\n");
    // The context is pointed at the table just written; before this it pointed at a missing file.
    ctx.mountinfo = (dir / "mountinfo").string();
    EXPECT_EQ(be::running_be(vl::process::system_runner(), ctx).value(), "rpool/ROOT/legacy");
    EXPECT_EQ(be::find_running(vl::process::system_runner(), ctx).value(), "rpool/ROOT/legacy");
    // No call at all: both lookups took their answer from the mount table.
    EXPECT_TRUE(pool.calls().empty());
    // A root that is not zfs: zfs's listing decides, as without a mount table.
    vl::test::write_file(dir / "mountinfo", "25 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
    EXPECT_EQ(be::running_be(vl::process::system_runner(), ctx).value(), "rpool/ROOT/other");
    // The call log covers the whole test, so this single entry also shows the first two lookups
    // made no zfs call.
    EXPECT_EQ(pool.call_lines(),
              std::vector<std::string>{"zfs list -H -o name,mountpoint,mounted"});
}

// find_running keeps no match and a failed query apart: no match is a present none, a failure is
// an error carrying the command and its stderr.
TEST_F(BeQuery, FindRunningTellsNoneFromAFailingQuery) {
    pool.set_datasets({{.name = "rpool/ROOT/a"}});
    EXPECT_EQ(be::find_running(vl::process::system_runner(), ctx).value(), std::nullopt);
    pool.fail_on("zfs list -H -o name,mountpoint,mounted");
    EXPECT_EQ(be::find_running(vl::process::system_runner(), ctx).error().message(),
              "zfs list -H -o name,mountpoint,mounted failed: injected failure");
}

TEST_F(BeQuery, RunningNeedNotLieBelowRoot) {
    // The running environment is taken from mountpoint and mounted alone, whatever the dataset's
    // place in the pool.
    pool.set_datasets({{.name = "tank/os", .mounted = "yes"}});
    EXPECT_EQ(be::running_be(vl::process::system_runner(), ctx).value(), "tank/os");
}

// Unlike find_running, running_be turns both cases into errors: no match into "no dataset has
// mountpoint=/", and a failing query into a fixed message without zfs's stderr. rpool/home is
// mounted, but at /home, so it does not count.
TEST_F(BeQuery, RunningFailures) {
    pool.set_datasets({{.name = "rpool/ROOT/a"},
                       {.name = "rpool/home", .mountpoint = "/home", .mounted = "yes"}});
    EXPECT_EQ(be::running_be(vl::process::system_runner(), ctx).error().message(),
              "no dataset has mountpoint=/");
    pool.fail_on("zfs list -H -o name,mountpoint,mounted");
    EXPECT_EQ(be::running_be(vl::process::system_runner(), ctx).error().message(),
              "could not enumerate zfs datasets");
}

TEST_F(BeQuery, MissingProgramsFailToSpawn) {
    TempDir empty;
    // With PATH naming an empty directory no program can be found, so each helper fails at spawn
    // with the OS error, prefixed by the program's name.
    ScopedEnv nothing{"PATH", empty.path().string()};
    EXPECT_EQ(be::running_be(vl::process::system_runner(), ctx).error().message(),
              "spawn zfs: No such file or directory (os error 2)");
    EXPECT_EQ(be::zpool_get(vl::process::system_runner(), "rpool").error().message(),
              "spawn zpool: No such file or directory (os error 2)");
    EXPECT_EQ(be::run(vl::process::system_runner(), "sync", {}).error().message(),
              "spawn sync: No such file or directory (os error 2)");
}

// fail_on makes the fake fail on that exact command line with "injected failure" on stderr; run
// and zfs report the full command line followed by the trimmed stderr, while zpool_get uses the
// shorter prefix "zpool get bootfs".
TEST_F(BeQuery, FailuresCarryTheTrimmedStderr) {
    pool.fail_on("zfs destroy -r rpool/ROOT/x");
    pool.fail_on("zfs snapshot -r a@b");
    EXPECT_EQ(be::run(vl::process::system_runner(), "zfs", {"destroy", "-r", "rpool/ROOT/x"})
                  .error()
                  .message(),
              "zfs destroy -r rpool/ROOT/x failed: injected failure");
    EXPECT_EQ(be::zfs(vl::process::system_runner(), {"snapshot", "-r", "a@b"}).error().message(),
              "zfs snapshot -r a@b failed: injected failure");
    // nopool was never registered with the fake, so zpool itself fails and its own stderr is
    // carried.
    EXPECT_EQ(be::zpool_get(vl::process::system_runner(), "nopool").error().message(),
              "zpool get bootfs: cannot open 'nopool': no such pool");
}

// zpool_get returns the value as zpool prints it, including "-" for an unset bootfs; turning "-"
// into none is left to list, as ListWithoutBootfsOrZfsRoot shows.
TEST_F(BeQuery, ZpoolGetTrimsTheValue) {
    pool.set_pools({{"rpool", "rpool/ROOT/a"}, {"tank", "-"}});
    EXPECT_EQ(be::zpool_get(vl::process::system_runner(), "rpool").value(), "rpool/ROOT/a");
    EXPECT_EQ(be::zpool_get(vl::process::system_runner(), "tank").value(), "-");
    // The query is a single zpool call with header and extra columns suppressed, asking only for
    // the value.
    EXPECT_EQ(pool.call_lines()[0], "zpool get -H -o value bootfs rpool");
}

// A pool with two environments, a snapshot of one, a nested dataset and a snapshot of that.
void typical(FakePool& pool, const std::string& bootfs) {
    pool.set_pools({{"rpool", bootfs}});
    // The nested default/var and its snapshot, ROOT itself and rpool/home are all listed by zfs,
    // so the list tests can check that they are filtered out.
    pool.set_datasets({
        {.name = "rpool", .mountpoint = "/rpool"},
        {.name = "rpool/ROOT",
         .creation = "Mon Jan  1 10:00 2024",
         .used = "9G",
         .mountpoint = "none"},
        {.name = "rpool/ROOT/default",
         .creation = "Mon Jan  1 10:00 2024",
         .used = "4.1G",
         .mounted = "yes"},
        {.name = "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z",
         .creation = "Thu Dec 10  2:30 2026",
         .used = "12M",
         .mountpoint = "-",
         .mounted = "-"},
        {.name = "rpool/ROOT/default/var", .mountpoint = "/var", .mounted = "yes"},
        {.name = "rpool/ROOT/default/var@s", .mountpoint = "-", .mounted = "-"},
        {.name = "rpool/ROOT/next", .creation = "Thu Dec 10  2:30 2026", .used = "8K"},
        {.name = "rpool/home", .mountpoint = "/home", .mounted = "yes"},
    });
}

// Of the eight datasets only three survive: ROOT's direct children and the snapshot of one; the
// nested var dataset, its snapshot, ROOT itself and the datasets outside ROOT are dropped.
TEST_F(BeQuery, ListKeepsDirectChildrenOfRootAndTheirSnapshots) {
    typical(pool, "rpool/ROOT/next");
    auto o = be::list(vl::process::system_runner(), "rpool", ctx);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->pool, "rpool");
    EXPECT_EQ(o->bootfs, "rpool/ROOT/next");
    EXPECT_EQ(o->running, "rpool/ROOT/default");
    ASSERT_EQ(o->entries.size(), 3u);
    EXPECT_EQ(o->entries[0].dataset, "rpool/ROOT/default");
    EXPECT_EQ(o->entries[1].dataset, "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z");
    EXPECT_EQ(o->entries[2].dataset, "rpool/ROOT/next");
    EXPECT_EQ(o->entries[0].creation, "Mon Jan  1 10:00 2024");
    EXPECT_EQ(o->entries[0].used, "4.1G");
    // A file system shows the mountpoint zfs reports, here /, while a snapshot shows "-".
    EXPECT_EQ(o->entries[0].mountpoint, "/");
    EXPECT_EQ(o->entries[1].mountpoint, "-");
    EXPECT_TRUE(o->entries[0].is_running);
    EXPECT_FALSE(o->entries[0].is_bootfs);
    EXPECT_TRUE(o->entries[2].is_bootfs);
    EXPECT_FALSE(o->entries[1].is_bootfs || o->entries[1].is_running);
    // list makes three calls, in this order: bootfs, then the running environment, then the
    // listing of ROOT.
    EXPECT_EQ(
        pool.call_lines(),
        (std::vector<std::string>{
            "zpool get -H -o value bootfs rpool",
            "zfs list -H -o name,mountpoint,mounted",
            "zfs list -H -t filesystem,snapshot -o name,creation,used,mountpoint -r rpool/ROOT",
        }));
    // Columns are padded to 60, 24 and 8 characters, each followed by one space, then the flags: B
    // for the bootfs and R for the running environment.
    EXPECT_EQ(be::render_text(*o), "pool:    rpool\n"
                                   "bootfs:  rpool/ROOT/next\n"
                                   "running: rpool/ROOT/default\n"
                                   "dataset                                                      "
                                   "creation                 used     flags\n"
                                   "rpool/ROOT/default                                           "
                                   "Mon Jan  1 10:00 2024    4.1G     R\n"
                                   "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z            "
                                   "Thu Dec 10  2:30 2026    12M      \n"
                                   "rpool/ROOT/next                                              "
                                   "Thu Dec 10  2:30 2026    8K       B\n");
}

TEST_F(BeQuery, ListJsonFollowsTheRecordOrder) {
    typical(pool, "rpool/ROOT/default");
    auto o = be::list(vl::process::system_runner(), "rpool", ctx).value();
    EXPECT_EQ(
        be::to_json(o).dump(),
        R"({"pool":"rpool","bootfs":"rpool/ROOT/default","running":"rpool/ROOT/default","entries":[)"
        R"({"dataset":"rpool/ROOT/default","creation":"Mon Jan  1 10:00 2024","used":"4.1G","mountpoint":"/","is_bootfs":true,"is_running":true},)"
        R"({"dataset":"rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z","creation":"Thu Dec 10  2:30 2026","used":"12M","mountpoint":"-","is_bootfs":false,"is_running":false},)"
        R"({"dataset":"rpool/ROOT/next","creation":"Thu Dec 10  2:30 2026","used":"8K","mountpoint":"/","is_bootfs":false,"is_running":false}]})");
    // An entry that is both bootfs and running shows both flags, B before R.
    EXPECT_NE(be::render_text(o).find("4.1G     BR\n"), std::string::npos);
}

// An unset bootfs ("-") becomes none, and with no dataset mounted at / the running one is unknown;
// text shows "(none)" and "(unknown)", JSON shows null.
TEST_F(BeQuery, ListWithoutBootfsOrZfsRoot) {
    // bootfs unset, and / is not on ZFS
    pool.set_pools({{"rpool", "-"}});
    pool.set_datasets({{.name = "rpool/ROOT", .mountpoint = "none"}, {.name = "rpool/ROOT/a"}});
    auto o = be::list(vl::process::system_runner(), "rpool", ctx).value();
    EXPECT_EQ(o.bootfs, std::nullopt);
    EXPECT_EQ(o.running, std::nullopt);
    EXPECT_FALSE(o.entries.at(0).is_bootfs);
    // The first 50 characters are exactly the three header lines: 15 for the pool line, 16 for
    // bootfs and 19 for running.
    EXPECT_EQ(be::render_text(o).substr(0, 50),
              "pool:    rpool\nbootfs:  (none)\nrunning: (unknown)\n");
    EXPECT_EQ(be::to_json(o)["bootfs"], nullptr);
    EXPECT_EQ(be::to_json(o)["running"], nullptr);
}

// Both the bootfs query and the running query fail here, yet list still succeeds with both
// unknown; only the listing of ROOT is required.
TEST_F(BeQuery, ListDegradesWhenBootfsAndDatasetsCannotBeRead) {
    pool.set_datasets({{.name = "rpool/ROOT"}, {.name = "rpool/ROOT/a", .mounted = "yes"}});
    pool.fail_on("zfs list -H -o name,mountpoint,mounted");
    auto o = be::list(vl::process::system_runner(), "rpool", ctx); // rpool is unknown to zpool too
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->bootfs, std::nullopt);
    EXPECT_EQ(o->running, std::nullopt);
    // The single entry is rpool/ROOT/a; ROOT itself is not an entry.
    EXPECT_EQ(o->entries.size(), 1u);
}

TEST_F(BeQuery, ListWithoutRootDatasetFailsWithTheFullCommand) {
    pool.set_pools({{"tank", "-"}});
    pool.set_datasets({{.name = "tank", .mountpoint = "/tank"}});
    // When the ROOT dataset is missing, the listing fails and list returns that error, naming the
    // full command and zfs's stderr.
    EXPECT_EQ(be::list(vl::process::system_runner(), "tank", ctx).error().message(),
              "zfs list -H -t filesystem,snapshot -o name,creation,used,mountpoint -r tank/ROOT "
              "failed: cannot open 'tank/ROOT': dataset does not exist");
}

TEST(BeListText, LongNamesPushTheColumnsRight) {
    be::ListOutcome o{.pool = "p"};
    // The name is 70 characters, 10 over the 60-character column; it is not cut, and the next
    // column follows after one space.
    std::string name = "p/ROOT/" + std::string(63, 'x'); // 70 characters, 10 over
    o.entries.push_back({.dataset = name, .creation = "c", .used = "u", .is_bootfs = true});
    o.entries.push_back({.dataset = "p/ROOT/y"}); // no creation or used known
    std::string text = be::render_text(o);
    EXPECT_NE(text.find(name + " c                        u        B\n"), std::string::npos)
        << text;
    // An unknown creation or used shows as "?": the name padded by 52 spaces to 60, then "?"
    // padded to 24 and "?" padded to 8, each after one space, and an empty flags field.
    EXPECT_NE(text.find("p/ROOT/y" + std::string(52, ' ') + " ?" + std::string(23, ' ') + " ?" +
                        std::string(7, ' ') + " \n"),
              std::string::npos)
        << text;
}

TEST(BeListText, ControlCharactersFromZfsAreShownEscaped) {
    const std::string esc = "\x1b]0;owned\x07\x1b[2J";
    be::ListOutcome o{.pool = "rpool", .bootfs = "rpool/ROOT/" + esc, .running = "r\xc2\x9bx"};
    o.entries.push_back({.dataset = "rpool/ROOT/" + esc, .creation = "c\r", .used = "u\n"});
    // The escaped name is 34 characters, so 26 spaces pad it to 60: padding is measured on the
    // escaped text, as are the 5-character "c\x0d" padded by 19 and "u\x0a" padded by 3.
    const std::string shown = "rpool/ROOT/\\x1b]0;owned\\x07\\x1b[2J";
    EXPECT_EQ(be::render_text(o), "pool:    rpool\n"
                                  "bootfs:  " +
                                      shown +
                                      "\n"
                                      "running: r\\u{9b}x\n" +
                                      std::string("dataset") + std::string(53, ' ') +
                                      " creation                 used     flags\n" + shown +
                                      std::string(60 - 34, ' ') + " c\\x0d" + std::string(19, ' ') +
                                      " u\\x0a" + std::string(3, ' ') + " \n");
    // JSON carries the bytes escaped, and stays JSON.
    EXPECT_EQ(be::to_json(o)["bootfs"], "rpool/ROOT/" + esc);
    EXPECT_NE(be::to_json(o).dump().find("\\u001b"), std::string::npos);
}

} // namespace

namespace {

// parse_running reads tab-separated name, mountpoint and mounted, needs at least those three
// fields, an exact "/" and "yes", strips a CR, and returns the first line that matches.
TEST(BeParse, RunningNeedsMountpointRootAndMounted) {
    struct Case {
        const char* out;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"a\t/\tyes\n", "a"},               // plain
        {"a\t/\tno\nb\t/\tyes\r\n", "b"},   // the unmounted one is skipped; CR LF ends
        {"a\t/\n", std::nullopt},           // two fields only
        {"a\t/ \tyes\n", std::nullopt},     // mountpoint must be exactly "/"
        {"a\t/mnt\tyes\nb\t/\tyes\n", "b"}, // first match wins
        {"", std::nullopt},                 // nothing listed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(be::parse_running(c.out), c.expected) << c.out;
    }
}

// Only the last mount at / counts, and only if its type is zfs; its source field is returned with
// octal escapes decoded and each byte that is not UTF-8, escaped or raw, turned into one
// replacement character.
TEST(BeParse, MountTableRootIsTheLastMountAtRoot) {
    struct Case {
        const char* table;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        // plain, with optional fields before the separator
        {"25 1 0:24 / / rw,relatime shared:1 master:2 - zfs rpool/ROOT/a rw,xattr\n",
         "rpool/ROOT/a"},
        // no optional fields, CR LF
        {"25 1 0:24 / / rw - zfs rpool/ROOT/a rw\r\n", "rpool/ROOT/a"},
        // escapes in the source are undone
        {"25 1 0:24 / / rw - zfs rpool/ROOT/my\\040env rw\n", "rpool/ROOT/my env"},
        // bytes that are not UTF-8, escaped or not, are replaced
        {"25 1 0:24 / / rw - zfs rpool/ROOT/\\377\xff rw\n", "rpool/ROOT/\xEF\xBF\xBD\xEF\xBF\xBD"},
        // a later mount at / hides the zfs one
        {"25 1 0:24 / / rw - zfs rpool/ROOT/a rw\n30 25 0:30 / / rw - overlay overlay rw\n",
         std::nullopt},
        // and the other way round
        {"1 0 0:2 / / rw - rootfs rootfs rw\n25 1 0:24 / / rw - zfs rpool/ROOT/b rw\n",
         "rpool/ROOT/b"},
        // zfs elsewhere only
        {"25 1 8:1 / / rw - ext4 /dev/sda1 rw\n26 25 0:24 / /home rw - zfs rpool/home rw\n",
         std::nullopt},
        // a mount at /x is not at /
        {"25 1 0:24 / /x rw - zfs rpool/ROOT/a rw\n", std::nullopt},
        // a line cut short
        {"25 1 0:24 / / rw - zfs\n", std::nullopt},
        {"25 1 0:24 / /\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(be::parse_mountinfo_root(c.table), c.expected) << c.table;
    }
}

// is_dataset_name and is_snapshot_name never both hold: a snapshot needs exactly one @ with a
// non-empty name after it. A name is limited to 255 bytes, so "p/" plus 253 characters passes and
// one more fails.
TEST(BeNames, DatasetAndSnapshotNames) {
    struct Case {
        std::string name;
        bool dataset;
        bool snapshot;
    };
    const Case cases[] = {
        {"rpool/ROOT/default", true, false},
        {"rpool", true, false},
        {"tank/a b/c:d.e_f-g", true, false}, // every allowed character
        {"rpool/ROOT/a@pre-clone-2026", false, true},
        {"", false, false},                              // empty
        {"rpool/ROOT/a\nbe=rpool/ROOT/b", false, false}, // a line of its own
        {"rpool/ROOT/\x1b[31m", false, false},           // an escape sequence
        {"rpool/ROOT/a\t", false, false},                // a tab
        {"rpool//a", false, false},                      // an empty component
        {"rpool/ROOT/", false, false},                   // a trailing slash
        {"/rpool", false, false},                        // a leading slash
        {"rpool/../x", false, false},                    // a parent reference
        {"rpool/./x", false, false},                     // a self reference
        {"1pool/a", false, false},                       // a pool begins with a letter
        {" rpool/a", false, false},                      // white space at either end
        {"rpool/a ", false, false},
        {"rpool/a@", false, false},                   // an empty snapshot name
        {"rpool/a@b@c", false, false},                // two snapshot names
        {"rpool/a#b", false, false},                  // a bookmark
        {"rpool/\xc3\xa9", false, false},             // letters beyond ASCII
        {"p/" + std::string(254, 'x'), false, false}, // 256 bytes
        {"p/" + std::string(253, 'x'), true, false},  // 255 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(be::is_dataset_name(c.name), c.dataset) << c.name;
        EXPECT_EQ(be::is_snapshot_name(c.name), c.snapshot) << c.name;
    }
}

// destroy_takes tells whether "zfs destroy -r" on name removes target: the name itself, anything
// below it after a slash, and their snapshots. For a snapshot name only the same snapshot name is
// taken, on the dataset or any descendant. A match must end at a component boundary, so a does not
// take ab.
TEST(BeNames, WhatARecursiveDestroyTakes) {
    struct Case {
        const char* name;
        const char* target;
        bool taken;
    };
    const Case cases[] = {
        {"rpool/ROOT/a", "rpool/ROOT/a", true},
        {"rpool/ROOT/a", "rpool/ROOT/a/var", true},   // a descendant
        {"rpool/ROOT/a", "rpool/ROOT/a@s", true},     // a snapshot
        {"rpool/ROOT/a", "rpool/ROOT/a/var@s", true}, // a descendant's snapshot
        {"rpool/ROOT/a", "rpool/ROOT/ab", false},     // a sibling sharing the prefix
        {"rpool/ROOT", "rpool/ROOT/a", true},
        {"rpool", "rpool/ROOT/a", true},
        {"rpool/ROOT/a@s", "rpool/ROOT/a@s", true},
        {"rpool/ROOT/a@s", "rpool/ROOT/a/var@s", true},   // the same snapshot below
        {"rpool/ROOT/a@s", "rpool/ROOT/a/var@s2", false}, // another snapshot below
        {"rpool/ROOT/a@s", "rpool/ROOT/a@s2", false},
        {"rpool/ROOT/a@s", "rpool/ROOT/a", false}, // not the dataset
        {"rpool/ROOT/a@s", "rpool/ROOT/ab/x@s", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(be::destroy_takes(c.name, c.target), c.taken) << c.name << " " << c.target;
    }
}

// A line needs at least four tab-separated fields, and only ROOT's direct children and their
// snapshots are kept: another pool that merely shares the prefix, ROOT itself and a name with a
// slash after the prefix are all dropped.
TEST(BeParse, ListingIgnoresShortLinesAndOtherPools) {
    auto entries = be::parse_listing("rpool",
                                     "rpool/ROOT/a\tc\tu\n"             // three fields: ignored
                                     "rpool/ROOT/b\tc\tu\t/\textra\r\n" // extra fields are fine
                                     "rpoolx/ROOT/c\tc\tu\t/\n"         // another pool
                                     "rpool/ROOT\tc\tu\tnone\n"         // ROOT itself
                                     "rpool/ROOT/d@s/x\tc\tu\t-\n",     // slash after the prefix
                                     std::nullopt, std::nullopt);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dataset, "rpool/ROOT/b");
    // The fourth field becomes the entry's mountpoint; the fields after it and the CR are ignored.
    EXPECT_EQ(entries[0].mountpoint, "/");
}

} // namespace
