// `vorlune-install upgrade` over a fake pool with fake mount, umount, chroot
// and reboot programs: the built binary for the dry run, and the same grammar
// and runner in this process (with the running system, the mount directory's
// parent and the ESP in temp directories) where the upgrade acts. PATH holds
// the fakes only; nothing is mounted for real.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cli/be.hpp"
#include "cli/upgrade.hpp"
#include "support/cli_harness.hpp"
#include "support/fake_pool.hpp"
#include "support/forked.hpp"
#include "support/stdout_capture.hpp"
#include "upgrade/services.hpp"
#include "util/dir.hpp"
#include "util/log.hpp"

namespace up = vl::upgrade;
using vl::test::FakePool;
using vl::test::RunResult;
using vl::test::TempDir;
using Lines = std::vector<std::string>;

namespace {

const std::string k_snap_name = "pre-clone-2026-12-10T02-30-05Z";
const std::string k_snap = "rpool/ROOT/default@" + k_snap_name;
const std::string k_remove = "vorlune-install be destroy rpool/ROOT/new --yes && vorlune-install "
                             "be destroy " +
                             k_snap + " --yes";
const std::string k_kept = " — the new boot environment rpool/ROOT/new is kept for inspection, "
                           "the running one (rpool/ROOT/default) is unchanged and no one-shot "
                           "boot is armed; remove it with: " +
                           k_remove;

// Shell code that fails the fake (status 32, "injected failure" on stderr)
// when its arguments joined by spaces match the case pattern `pattern`
// (shell syntax: quote what holds spaces).
std::string fail_when(const std::string& pattern) {
    return "case \"$*\" in " + pattern + ") echo 'injected failure' >&2; exit 32;; esac\n";
}

class UpgradeCli : public ::testing::Test {
  protected:
    void SetUp() override {
        pool.set_pools({{"rpool", "rpool/ROOT/default"}});
        pool.set_datasets({
            {.name = "rpool/ROOT", .mountpoint = "none"},
            {.name = "rpool/ROOT/old"},
            {.name = "rpool/ROOT/default", .mounted = "yes"},
            {.name = "rpool/ROOT/default/var", .mountpoint = "/var", .mounted = "yes"},
        });
        std::filesystem::create_directories(tmp);
        std::filesystem::create_directories(esp);
        std::filesystem::create_directories(run);
        vl::test::write_file(root / "etc/os-release", "ID=debian\n");
        // The host's own mounts; the fake mount and umount keep the table.
        vl::test::write_file(mountinfo, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                        "2 1 8:2 / " +
                                            esp.string() + " ro - vfat /dev/sda2 ro\n");
        set_mount("");
        set_umount("");
        set_chroot("exit 0");
        pool.bin().add("systemctl");
        pool.bin().add("reboot");
    }

    // mount: `extra` (e.g. a fail_when), then, for a mount of a file
    // system or a bind (not a remount or a change of propagation), a line
    // in the mount table, its parent being the mount the target lies in.
    void set_mount(const std::string& extra) {
        pool.bin().add_script(
            "mount", extra + "table='" + mountinfo.string() +
                         "'\n"
                         "case \"$1\" in\n"
                         "-t) type=$2 src=$5 target=$6 ;;\n"
                         "--bind) type=bind src=$2 target=$3 ;;\n"
                         "*) exit 0 ;;\n"
                         "esac\n"
                         "id=1 parent=0 best=\n"
                         "while read -r m_id m_parent m_dev m_root m_point m_rest; do\n"
                         "  [ \"$m_id\" -ge \"$id\" ] && id=$((m_id + 1))\n"
                         "  [ \"$m_point\" = / ] && below=/ || below=\"$m_point/\"\n"
                         "  case \"$target\" in \"$m_point\" | \"$below\"*)\n"
                         "    [ ${#m_point} -ge ${#best} ] && best=$m_point parent=$m_id ;;\n"
                         "  esac\n"
                         "done < \"$table\"\n"
                         "printf '%s %s 0:%s / %s rw - %s %s rw\\n' \"$id\" \"$parent\" \"$id\" "
                         "\"$target\" \"$type\" \"$src\" >> \"$table\"\n");
    }
    // umount: `extra`, then, like the real one, refuses a point where
    // nothing is mounted or that has mounts below it (busy), and otherwise
    // drops the topmost mount there from the table. As a real unmount reveals
    // the empty mount point, it removes the empty directories below a mount
    // directory of upgrade (never a file).
    void set_umount(const std::string& extra) {
        pool.bin().add_script(
            "umount",
            extra + "table='" + mountinfo.string() +
                "'\n"
                "n=0 last=0 busy=\n"
                "while read -r m_id m_parent m_dev m_root m_point m_rest; do\n"
                "  n=$((n + 1))\n"
                "  [ \"$m_point\" = \"$1\" ] && last=$n\n"
                "  case \"$m_point\" in \"$1\"/*) busy=1 ;; esac\n"
                "done < \"$table\"\n"
                "[ \"$last\" = 0 ] && { echo \"umount: $1: not mounted.\" >&2; exit 32; }\n"
                "[ -n \"$busy\" ] && { echo \"umount: $1: target is busy.\" >&2; exit 32; }\n"
                "rows= n=0\n"
                "while IFS= read -r row; do\n"
                "  n=$((n + 1))\n"
                "  [ \"$n\" = \"$last\" ] || rows=\"$rows$row\n\"\n"
                "done < \"$table\"\n"
                "printf '%s' \"$rows\" > \"$table\"\n"
                "case \"$1\" in '" +
                tmp.string() +
                "'/vorlune-upgrade.*) /usr/bin/find \"$1\" -mindepth 1 "
                "-depth -type d -empty -delete;; esac\n");
    }
    void set_chroot(const std::string& body) { pool.bin().add_script("chroot", body); }

    up::Context context() const {
        up::Context ctx;
        ctx.be.clock = [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1796869805));
        };
        ctx.be.esp = esp.string();
        // Its root is no zfs file system: the running environment comes from zfs's listing.
        ctx.be.mountinfo = mountinfo.string();
        ctx.be.fstab = (dir / "fstab").string();
        ctx.root = root.string();
        ctx.temp_parent = tmp.string();
        ctx.systemd_dir = (dir / "systemd").string();
        ctx.proc = (dir / "proc").string();
        ctx.lock_parent = run.string();
        return ctx;
    }

    // `upgrade ARGS` through the grammar and runner in this process, with
    // stdin from /dev/null and stdout captured.
    RunResult in_process(const Lines& args) {
        Lines words{"upgrade"};
        words.insert(words.end(), args.begin(), args.end());
        return vl::test::run_in_process(
            [this](CLI::App& root, vl::cli::Registry& reg) {
                vl::cli::add_upgrade(root, reg, context());
            },
            words, pool.path());
    }

    // The mount directory the run created.
    std::string mount_dir() const {
        for (const auto& argv : pool.calls()) {
            if (argv.size() == 7 && argv[0] == "mount" && argv[1] == "-t") {
                return argv[6]; // the first one mounts the clone's root
            }
        }
        return "<none>";
    }

    // Calls after the read-only queries, the mount directory written as MNT.
    Lines changes() const {
        Lines out;
        const std::string mnt = mount_dir();
        for (auto line : pool.call_lines()) {
            if (line.starts_with("zfs list ") || line.starts_with("zpool get ")) {
                continue;
            }
            for (auto at = line.find(mnt); at != std::string::npos; at = line.find(mnt)) {
                line.replace(at, mnt.size(), "MNT");
            }
            out.push_back(line);
        }
        return out;
    }

    // The changes of a whole run: clone, mount, upgrade in the chroot,
    // unmount, and the one-shot marker written between remounts of the ESP.
    Lines whole_run() const;

    // Nothing is left in the parent of the mount directory.
    bool temp_parent_empty() const { return std::filesystem::is_empty(tmp); }

    TempDir dir;
    FakePool pool{dir / "fake"};
    std::filesystem::path tmp = dir / "tmp";
    std::filesystem::path esp = dir / "esp";
    std::filesystem::path root = dir / "root";
    std::filesystem::path marker = dir / "esp/vorlune/once.next";
    std::filesystem::path run = dir / "run";
    std::filesystem::path mountinfo = dir / "mountinfo";
};

const Lines k_clone = {
    "zfs snapshot -r rpool/ROOT/default@" + k_snap_name,
    "zfs clone -o canmount=noauto rpool/ROOT/default@" + k_snap_name + " rpool/ROOT/new",
    "zfs clone -o canmount=noauto rpool/ROOT/default/var@" + k_snap_name + " rpool/ROOT/new/var",
    "zfs set mountpoint=/ rpool/ROOT/new",
};
const Lines k_mounts = {
    "mount -t zfs -o zfsutil rpool/ROOT/new MNT",
    "mount --make-private MNT",
    "mount -t zfs -o zfsutil rpool/ROOT/new/var MNT/var",
    "mount --bind /dev MNT/dev",
    "mount --make-private MNT/dev",
    "mount --bind /dev/pts MNT/dev/pts",
    "mount --make-private MNT/dev/pts",
    "mount --bind /proc MNT/proc",
    "mount --make-private MNT/proc",
    "mount --bind /sys MNT/sys",
    "mount --make-private MNT/sys",
    "mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs MNT/run",
};
const Lines k_unmounts = {"umount MNT/run",     "umount MNT/sys", "umount MNT/proc",
                          "umount MNT/dev/pts", "umount MNT/dev", "umount MNT/var",
                          "umount MNT"};

Lines concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Lines UpgradeCli::whole_run() const {
    return concat(
        {k_clone,
         k_mounts,
         {"chroot MNT /bin/sh -c stub-upgrade"},
         k_unmounts,
         {"mount -o remount,rw " + esp.string(), "sync", "mount -o remount,ro " + esp.string()}});
}

TEST_F(UpgradeCli, ConfirmedRunClonesUpgradesUnmountsAndArmsTheOneShotBoot) {
    auto r = in_process(
        {"--new-be", "new", "--package-manager", "stub-upgrade", "--no-reboot", "--confirm"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(changes(), whole_run());
    EXPECT_EQ(pool.call_lines().at(0), "zfs list -H -o name,mountpoint,mounted");
    EXPECT_TRUE(mount_dir().starts_with(tmp.string() + "/vorlune-upgrade.")) << mount_dir();
    EXPECT_TRUE(temp_parent_empty());
    EXPECT_TRUE(vl::test::read_file(marker).starts_with("be=rpool/ROOT/new\n"));
    const std::string mnt = mount_dir();
    EXPECT_EQ(r.out, "  INFO cloning rpool/ROOT/default -> rpool/ROOT/new\n"
                     "  INFO mounting rpool/ROOT/new at " +
                         mnt +
                         "\n"
                         "  INFO upgrading rpool/ROOT/new with: stub-upgrade\n"
                         "  INFO running in the chroot: /bin/sh -c stub-upgrade\n"
                         "  INFO unmounting " +
                         mnt +
                         "\n"
                         "  INFO arming a one-shot boot of rpool/ROOT/new\n"
                         "upgraded rpool/ROOT/default into rpool/ROOT/new via snapshot "
                         "rpool/ROOT/default@" +
                         k_snap_name +
                         "\n"
                         "package manager: stub-upgrade\n"
                         "next boot only:  rpool/ROOT/new\n"
                         "keep it:         vorlune-install be promote rpool/ROOT/new --confirm\n"
                         "drop it:         vorlune-install be boot-next rpool/ROOT/default "
                         "--confirm && " +
                         k_remove +
                         "\n"
                         "reboot:          not requested\n");
}

TEST_F(UpgradeCli, DefaultsPickTheNameThePackageManagerAndTheReboot) {
    struct Case {
        std::string os_release;
        bool systemd;
        Lines chroot;
        std::string reboot;
    };
    const std::string mnt = "MNT";
    const std::vector<Case> cases = {
        {"ID=debian\n",
         true,
         {"chroot MNT env DEBIAN_FRONTEND=noninteractive APT_LISTCHANGES_FRONTEND=none "
          "NEEDRESTART_SUSPEND=1 apt-get update",
          "chroot MNT env DEBIAN_FRONTEND=noninteractive APT_LISTCHANGES_FRONTEND=none "
          "NEEDRESTART_SUSPEND=1 apt-get -y -o Dpkg::Options::=--force-confdef -o "
          "Dpkg::Options::=--force-confold full-upgrade"},
         "systemctl reboot"},
        {"ID=alpine\n", false, {"chroot MNT apk upgrade --available"}, "reboot"},
        {"ID=gentoo\n", false, {"chroot MNT emerge --update --deep --newuse @world"}, "reboot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.os_release);
        SetUp();
        vl::test::write_file(pool.bin().dir() / "calls.log", "");
        vl::test::write_file(root / "etc/os-release", c.os_release);
        std::filesystem::remove_all(dir / "systemd");
        if (c.systemd) {
            std::filesystem::create_directories(dir / "systemd");
        }
        auto r = in_process({"--confirm"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto calls = pool.call_lines();
        Lines chroot;
        for (const auto& line : calls) {
            if (line.starts_with("chroot ")) {
                chroot.push_back(line);
            }
        }
        const std::string dir_name = mount_dir();
        EXPECT_TRUE(dir_name.starts_with(tmp.string())) << dir_name;
        for (auto& line : chroot) {
            line.replace(7, dir_name.size(), mnt);
        }
        EXPECT_EQ(chroot, c.chroot);
        EXPECT_EQ(calls.back(), c.reboot);
        EXPECT_NE(std::find(calls.begin(), calls.end(),
                            "zfs clone -o canmount=noauto rpool/ROOT/default@" + k_snap_name +
                                " rpool/ROOT/default-upgrade-20261210-023005"),
                  calls.end());
        // The reboot comes after the outcome is printed.
        EXPECT_TRUE(r.out.ends_with("reboot:          now\n  INFO rebooting: " + c.reboot + "\n"))
            << r.out;
    }
}

TEST_F(UpgradeCli, EveryFailureUnmountsChildrenFirstAndKeepsTheClone) {
    struct Case {
        std::string mount, umount, chroot; // shell code of the fakes
        Lines after_clone;                 // expected calls after the clone
        std::string error;                 // the message, MNT for the mount directory
        bool dir_removed = true;
    };
    const std::vector<Case> cases = {
        {fail_when("*/var"),
         "",
         "exit 0",
         {k_mounts[0], k_mounts[1], k_mounts[2], "umount MNT"},
         "mount -t zfs -o zfsutil rpool/ROOT/new/var MNT/var failed: injected failure" + k_kept},
        {fail_when("'--bind /sys '*"), "", "exit 0",
         concat({Lines(k_mounts.begin(), k_mounts.begin() + 10),
                 {"umount MNT/proc", "umount MNT/dev/pts", "umount MNT/dev", "umount MNT/var",
                  "umount MNT"}}),
         "mount --bind /sys MNT/sys failed: injected failure" + k_kept},
        {"", "", "exit 7", concat({k_mounts, {"chroot MNT /bin/sh -c stub-upgrade"}, k_unmounts}),
         "package manager failed (exit 7): /bin/sh -c stub-upgrade" + k_kept},
        {fail_when("'-o remount,rw " + esp.string() + "'"), "", "exit 0",
         concat({k_mounts,
                 {"chroot MNT /bin/sh -c stub-upgrade"},
                 k_unmounts,
                 {"mount -o remount,rw ESP"}}),
         "mount -o remount,rw ESP failed: injected failure" + k_kept},
        // A mount that does not go away: the rest is still unmounted, the
        // one it sits on stays busy, the directory stays, and nothing is armed.
        {"", fail_when("*/var"), "exit 0",
         concat({k_mounts, {"chroot MNT /bin/sh -c stub-upgrade"}, k_unmounts}),
         "umount MNT/var failed: injected failure — still mounted: MNT, MNT/var" + k_kept, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        SetUp();
        vl::test::write_file(pool.bin().dir() / "calls.log", "");
        std::filesystem::remove_all(tmp);
        std::filesystem::create_directories(tmp);
        set_mount(c.mount);
        set_umount(c.umount);
        set_chroot(c.chroot);
        auto r = in_process({"--new-be", "new", "--package-manager", "stub-upgrade", "--confirm"});
        EXPECT_EQ(r.status, 1);
        const std::string mnt = mount_dir();
        std::string error = c.error;
        for (auto at = error.find("MNT"); at != std::string::npos; at = error.find("MNT")) {
            error.replace(at, 3, mnt);
        }
        for (auto at = error.find("ESP"); at != std::string::npos; at = error.find("ESP")) {
            error.replace(at, 3, esp.string());
        }
        EXPECT_EQ(r.err, "vorlune-install: " + error + "\n");
        Lines expected = concat({k_clone, c.after_clone});
        for (auto& line : expected) {
            if (auto at = line.find("ESP"); at != std::string::npos) {
                line.replace(at, 3, esp.string());
            }
        }
        EXPECT_EQ(changes(), expected);
        EXPECT_EQ(temp_parent_empty(), c.dir_removed);
        EXPECT_FALSE(std::filesystem::exists(marker));
        // Nothing of the outcome is printed; the progress lines are.
        EXPECT_EQ(r.out.find("upgraded "), std::string::npos) << r.out;
    }
}

// A failing clone mounts nothing, and its message names only what this run
// made, with the commands that remove it: never a dataset of that name that
// something else made (another upgrade, or a clone that won a race for it).
TEST_F(UpgradeCli, FailedCloneMountsNothingAndNamesOnlyWhatThisRunMade) {
    struct Case {
        std::size_t failing; // the index in k_clone of the command that fails
        Lines also_failing;  // further commands that fail (the clone's own undoing)
        std::string made;    // what the message says of it
        Lines undo;          // the changes after the failing one
    };
    const std::string unchanged = " — the running boot environment (rpool/ROOT/default) is "
                                  "unchanged";
    const std::string undone =
        " — undone: nothing of rpool/ROOT/new is left, and the snapshot " + k_snap + " is removed";
    const std::string destroy_clone = "zfs destroy -r rpool/ROOT/new";
    const std::string destroy_snap = "zfs destroy -r " + k_snap;
    const std::vector<Case> cases = {
        {0, {}, unchanged + " and nothing was made", {}},
        {1, {}, undone + unchanged, {destroy_snap}},
        {2, {}, undone + unchanged, {destroy_clone, destroy_snap}},
        {2,
         {destroy_clone},
         " — removing what was made failed too (zfs destroy -r rpool/ROOT/new failed: injected "
         "failure); remove it with: zfs destroy -r rpool/ROOT/new && zfs destroy -r " +
             k_snap + unchanged,
         {destroy_clone}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(k_clone[c.failing]);
        SetUp();
        vl::test::write_file(pool.bin().dir() / "calls.log", "");
        std::string fail = k_clone[c.failing] + "\n";
        for (const auto& f : c.also_failing) {
            fail += f + "\n";
        }
        vl::test::write_file(dir / "fake/state/fail", fail);
        auto r = in_process({"--new-be", "new", "--package-manager", "stub-upgrade", "--confirm"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vorlune-install: " + k_clone[c.failing] + " failed: injected failure" +
                             c.made + "\n");
        EXPECT_EQ(changes(),
                  concat({Lines(k_clone.begin(), k_clone.begin() + c.failing + 1), c.undo}));
        EXPECT_TRUE(temp_parent_empty());
    }
}

// The one-shot marker is written but the ESP cannot go back read-only: the
// error says that the clone is armed and how to drop it, never the opposite.
TEST_F(UpgradeCli, AnArmedCloneIsReportedAsArmed) {
    set_mount(fail_when("'-o remount,ro " + esp.string() + "'"));
    auto r = in_process({"--new-be", "new", "--package-manager", "stub-upgrade", "--confirm"});
    EXPECT_EQ(r.status, 1);
    const std::string m = marker.string(), e = esp.string();
    EXPECT_EQ(r.err, "vorlune-install: mount -o remount,ro " + e + " failed: injected failure — " +
                         e + " stays read-write, and " + m +
                         " names rpool/ROOT/new: the next boot tries it (to disarm it: rm " + m +
                         ") — the new boot environment rpool/ROOT/new is kept and armed for the "
                         "next boot, the running one (rpool/ROOT/default) is unchanged; to drop "
                         "it: vorlune-install be boot-next rpool/ROOT/default --confirm && " +
                         k_remove + "\n");
    EXPECT_TRUE(vl::test::read_file(marker).starts_with("be=rpool/ROOT/new\n"));
    EXPECT_EQ(changes(), whole_run());
}

// With --json, standard output carries the document alone; the progress
// lines and the package manager's own output go to standard error.
TEST_F(UpgradeCli, JsonIsAllOfStandardOutput) {
    set_chroot("echo 'stub: 3 upgraded'; echo 'stub: a warning' >&2");
    RunResult r;
    std::string err;
    {
        vl::test::StdoutCapture capture(dir / "stderr", 2);
        r = in_process({"--json", "--new-be", "new", "--package-manager", "stub-upgrade",
                        "--no-reboot", "--confirm"});
        err = vl::test::strip_log_times(capture.finish());
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, R"({
  "running_be": "rpool/ROOT/default",
  "new_be": "rpool/ROOT/new",
  "snapshot": "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z",
  "bootfs": "rpool/ROOT/default",
  "package_manager": "stub-upgrade",
  "steps": [
    {
      "step": "clone",
      "result": "done"
    },
    {
      "step": "mount",
      "result": "done"
    },
    {
      "step": "package_manager",
      "result": "done"
    },
    {
      "step": "unmount",
      "result": "done"
    },
    {
      "step": "boot_next",
      "result": "done"
    }
  ],
  "reboot_requested": false,
  "dry_run": false
}
)");
    const std::string mnt = mount_dir();
    EXPECT_EQ(err, "  INFO cloning rpool/ROOT/default -> rpool/ROOT/new\n"
                   "  INFO mounting rpool/ROOT/new at " +
                       mnt +
                       "\n"
                       "  INFO upgrading rpool/ROOT/new with: stub-upgrade\n"
                       "  INFO running in the chroot: /bin/sh -c stub-upgrade\n"
                       "stub: 3 upgraded\n"
                       "stub: a warning\n"
                       "  INFO unmounting " +
                       mnt +
                       "\n"
                       "  INFO arming a one-shot boot of rpool/ROOT/new\n");
    // The next command logs to standard output again.
    EXPECT_EQ(vl::log::set_stream(stdout), stdout);
}

// The built binary in JSON mode: the planned steps go to standard error.
TEST_F(UpgradeCli, DryRunJsonIsAllOfStandardOutput) {
    auto r = vl::test::run_cli_on_fakes({"upgrade", "--json", "--new-be", "new",
                                         "--package-manager", "stub-upgrade", "--no-reboot"},
                                        pool.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::regex stamp("2\\d{3}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ");
    EXPECT_TRUE(r.out.starts_with("{\n  \"running_be\": \"rpool/ROOT/default\",\n")) << r.out;
    EXPECT_TRUE(r.out.ends_with("  \"reboot_requested\": false,\n  \"dry_run\": true\n}\n"))
        << r.out;
    EXPECT_EQ(r.out.find("INFO"), std::string::npos) << r.out;
    const std::string err = std::regex_replace(vl::test::strip_log_times(r.err), stamp, "STAMP");
    EXPECT_TRUE(
        err.starts_with("  INFO [dry-run] zfs snapshot -r rpool/ROOT/default@pre-clone-STAMP\n"))
        << err;
    EXPECT_TRUE(err.ends_with("  INFO [dry-run] mount -o remount,rw /esp; write "
                              "/esp/vorlune/once.next; sync; mount -o remount,ro /esp\n"))
        << err;
}

// While the package manager runs, the clone's policy-rc.d forbids every
// service action; afterwards, whatever happened, the clone has what it had
// before: no policy file, or the administrator's own put back.
TEST_F(UpgradeCli, ServiceActionsAreForbiddenWhileThePackageManagerRuns) {
    struct Case {
        std::string own_policy; // empty: the clone has none
        int pm_status;
    };
    const std::vector<Case> cases = {
        {"", 0}, {"", 9}, {"#!/bin/sh\nexit 0\n", 0}, {"#!/bin/sh\nexit 0\n", 9}};
    const auto seen = dir / "seen";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.own_policy + " status " + std::to_string(c.pm_status));
        SetUp();
        std::filesystem::remove_all(seen);
        std::filesystem::create_directories(seen);
        vl::test::write_file(dir / "own-policy", c.own_policy);
        // Mounting the clone's root shows its usr/sbin (and its own policy).
        set_mount("if [ \"$5\" = rpool/ROOT/new ]; then /bin/mkdir -p \"$6/usr/sbin\"; " +
                  std::string(c.own_policy.empty() ? ""
                                                   : "/bin/cp '" + (dir / "own-policy").string() +
                                                         "' \"$6/usr/sbin/policy-rc.d\"; ") +
                  "fi\n");
        set_chroot("/bin/cat \"$1/usr/sbin/policy-rc.d\" >'" + (seen / "during").string() +
                   "'\n/usr/bin/stat -c %a \"$1/usr/sbin/policy-rc.d\" >'" +
                   (seen / "mode").string() + "'\nexit " + std::to_string(c.pm_status));
        // Unmounting the clone's root: what its usr/sbin holds then.
        set_umount("case \"$1\" in */vorlune-upgrade.?\?\?\?\?\?) /bin/ls -A \"$1/usr/sbin\" >'" +
                   (seen / "after").string() + "'; /bin/cat \"$1/usr/sbin/policy-rc.d\" >'" +
                   (seen / "after-policy").string() +
                   "' 2>/dev/null; /bin/rm -rf \"$1/usr\";; esac\n");
        auto r = in_process(
            {"--new-be", "new", "--package-manager", "stub-upgrade", "--no-reboot", "--confirm"});
        EXPECT_EQ(r.status, c.pm_status == 0 ? 0 : 1) << r.err;
        EXPECT_EQ(vl::test::read_file(seen / "during"), up::k_policy_deny);
        EXPECT_EQ(vl::test::read_file(seen / "mode"), "755\n");
        EXPECT_EQ(vl::test::read_file(seen / "after"), c.own_policy.empty() ? "" : "policy-rc.d\n");
        EXPECT_EQ(vl::test::read_file(seen / "after-policy"), c.own_policy);
        EXPECT_TRUE(temp_parent_empty());
    }
}

// The distribution's package manager reads nothing from the terminal (a
// question it would ask fails at once instead of waiting for a person); a
// command of the operator's own reads this process's standard input.
TEST_F(UpgradeCli, OnlyACustomPackageManagerReadsStandardInput) {
    struct Case {
        Lines pm_args;
        std::string stdin_seen; // what the chroot's standard input is, per command
    };
    const std::vector<Case> cases = {
        {{}, "/dev/null\n/dev/null\n"},
        // The harness's standard input: an in-memory file.
        {{"--package-manager", "stub-upgrade"}, "/memfd:stdin-feed (deleted)\n"},
    };
    const auto seen = dir / "stdin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stdin_seen);
        SetUp();
        vl::test::write_file(pool.bin().dir() / "calls.log", "");
        std::filesystem::remove(seen);
        set_chroot("/bin/readlink /proc/$$/fd/0 >>'" + seen.string() + "'\nexit 0");
        Lines args = {"--new-be", "new", "--no-reboot", "--confirm"};
        args.insert(args.end(), c.pm_args.begin(), c.pm_args.end());
        auto r = in_process(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(vl::test::read_file(seen), c.stdin_seen);
    }
}

// The built binary: a dry run reads the pool and changes nothing.
TEST_F(UpgradeCli, DryRunOnlyLogsThePlan) {
    auto r = vl::test::run_cli_on_fakes(
        {"upgrade", "--new-be", "new", "--package-manager", "stub-upgrade", "--no-reboot"},
        pool.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::regex stamp("2\\d{3}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\dZ");
    const std::string out = std::regex_replace(r.out, stamp, "STAMP");
    EXPECT_EQ(
        out, "  INFO [dry-run] zfs snapshot -r rpool/ROOT/default@pre-clone-STAMP\n"
             "  INFO [dry-run] zfs clone -o canmount=noauto rpool/ROOT/default@pre-clone-STAMP "
             "rpool/ROOT/new\n"
             "  INFO [dry-run] zfs clone -o canmount=noauto "
             "rpool/ROOT/default/var@pre-clone-STAMP rpool/ROOT/new/var\n"
             "  INFO [dry-run] zfs set mountpoint=/ rpool/ROOT/new\n"
             "  INFO [dry-run] mount -t zfs -o zfsutil rpool/ROOT/new /tmp/vorlune-upgrade.XXXXXX\n"
             "  INFO [dry-run] mount --make-private /tmp/vorlune-upgrade.XXXXXX\n"
             "  INFO [dry-run] mount -t zfs -o zfsutil rpool/ROOT/new/var "
             "/tmp/vorlune-upgrade.XXXXXX/var\n"
             "  INFO [dry-run] mount --bind /dev /tmp/vorlune-upgrade.XXXXXX/dev\n"
             "  INFO [dry-run] mount --make-private /tmp/vorlune-upgrade.XXXXXX/dev\n"
             "  INFO [dry-run] mount --bind /dev/pts /tmp/vorlune-upgrade.XXXXXX/dev/pts\n"
             "  INFO [dry-run] mount --make-private /tmp/vorlune-upgrade.XXXXXX/dev/pts\n"
             "  INFO [dry-run] mount --bind /proc /tmp/vorlune-upgrade.XXXXXX/proc\n"
             "  INFO [dry-run] mount --make-private /tmp/vorlune-upgrade.XXXXXX/proc\n"
             "  INFO [dry-run] mount --bind /sys /tmp/vorlune-upgrade.XXXXXX/sys\n"
             "  INFO [dry-run] mount --make-private /tmp/vorlune-upgrade.XXXXXX/sys\n"
             "  INFO [dry-run] mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs "
             "/tmp/vorlune-upgrade.XXXXXX/run\n"
             "  INFO [dry-run] hold service starts and stops: write "
             "/tmp/vorlune-upgrade.XXXXXX/usr/sbin/policy-rc.d (exit 101) for the run\n"
             "  INFO [dry-run] chroot /tmp/vorlune-upgrade.XXXXXX /bin/sh -c stub-upgrade\n"
             "  INFO [dry-run] unmount everything below /tmp/vorlune-upgrade.XXXXXX, children "
             "first, and remove it\n"
             "  INFO [dry-run] mount -o remount,rw /esp; write /esp/vorlune/once.next; sync; "
             "mount -o remount,ro /esp\n"
             "would upgrade rpool/ROOT/default into rpool/ROOT/new via snapshot "
             "rpool/ROOT/default@pre-clone-STAMP (dry-run)\n"
             "package manager: stub-upgrade\n"
             "next boot only:  rpool/ROOT/new\n"
             "keep it:         vorlune-install be promote rpool/ROOT/new --confirm\n"
             "drop it:         vorlune-install be boot-next rpool/ROOT/default --confirm && "
             "vorlune-install be destroy rpool/ROOT/new --yes && vorlune-install be destroy "
             "rpool/ROOT/default@pre-clone-STAMP --yes\n"
             "reboot:          not requested\n"
             "\n"
             "Pass --confirm to actually clone, upgrade and arm the one-shot boot.\n");
    EXPECT_EQ(pool.call_lines(),
              (Lines{"zfs list -H -o name,mountpoint,mounted", "zfs list -H -o name -r rpool/ROOT",
                     "zfs list -H -t filesystem -o name,canmount,mountpoint -r rpool/ROOT/default",
                     "zfs list -H -o name,type -t filesystem,volume -d 1 rpool/ROOT",
                     "zfs list -H -o name,canmount -t filesystem -r rpool/ROOT/default",
                     "zpool get -H -o value bootfs rpool"}));
}

TEST_F(UpgradeCli, DryRunJsonHasNoHintAndPlannedSteps) {
    RunResult r;
    std::string err;
    {
        vl::test::StdoutCapture capture(dir / "stderr", 2);
        r = in_process({"--json", "--new-be", "new"});
        err = vl::test::strip_log_times(capture.finish());
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(err.find("  INFO [dry-run] chroot " + tmp.string() +
                       "/vorlune-upgrade.XXXXXX env DEBIAN_FRONTEND=noninteractive "
                       "APT_LISTCHANGES_FRONTEND=none NEEDRESTART_SUSPEND=1 apt-get update\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(err.ends_with("  INFO [dry-run] reboot\n")) << err;
    EXPECT_TRUE(r.out.starts_with("{\n")) << r.out;
    EXPECT_NE(r.out.find("      \"step\": \"boot_next\",\n      \"result\": \"planned\"\n"),
              std::string::npos);
    EXPECT_TRUE(r.out.ends_with("  \"reboot_requested\": true,\n  \"dry_run\": true\n}\n"))
        << r.out;
    EXPECT_EQ(changes(), Lines{});
    EXPECT_TRUE(temp_parent_empty());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A running root mounted by the initramfs (mountpoint=legacy) is not at / in
// zfs's listing: the mount table of the host context names it.
TEST_F(UpgradeCli, RunningRootMountedLegacyIsFoundInTheMountTable) {
    pool.set_datasets({
        {.name = "rpool/ROOT", .mountpoint = "none"},
        {.name = "rpool/ROOT/default", .mountpoint = "legacy", .mounted = "yes"},
    });
    vl::test::write_file(dir / "mountinfo",
                         "25 1 0:24 / / rw,relatime shared:1 - zfs rpool/ROOT/default rw\n");
    auto r = in_process({"--new-be", "new", "--no-reboot"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("would upgrade rpool/ROOT/default into rpool/ROOT/new via snapshot "
                         "rpool/ROOT/default@" +
                         k_snap_name + " (dry-run)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(changes(), Lines{});
}

TEST_F(UpgradeCli, RefusalsComeBeforeAnyChange) {
    struct Case {
        Lines args;
        std::string os_release; // empty: no os-release file at all
        std::string error;
    };
    const std::string root_file = (root / "etc/os-release").string();
    const std::vector<Case> cases = {
        {{"--new-be", "old", "--package-manager", "x"},
         "ID=debian\n",
         "refusing to upgrade into rpool/ROOT/old — it exists already"},
        {{"--new-be", "a b", "--package-manager", "x"},
         "ID=debian\n",
         "invalid boot environment name \"a b\" — use letters, digits and _ - . : only, at most "
         "255 characters in all"},
        {{},
         "ID=arch\n",
         "no default package manager for ID=\"arch\" in " + root_file +
             " — pass --package-manager CMD"},
        {{},
         "",
         "cannot choose a package manager: read " + (root / "etc/os-release").string() +
             ": No such file or directory (os error 2) — pass --package-manager CMD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        vl::test::write_file(pool.bin().dir() / "calls.log", "");
        std::filesystem::remove_all(root);
        if (!c.os_release.empty()) {
            vl::test::write_file(root / "etc/os-release", c.os_release);
        }
        for (bool confirm : {false, true}) {
            Lines args = c.args;
            if (confirm) {
                args.push_back("--confirm");
            }
            auto r = in_process(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "vorlune-install: " + c.error + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(changes(), Lines{});
        }
    }
}

// The directory the clone is mounted below is found before anything is
// made: without it the dry run and the real run refuse alike, and the real
// run leaves no clone behind.
TEST_F(UpgradeCli, AMissingMountParentIsRefusedBeforeTheClone) {
    std::filesystem::remove_all(tmp);
    for (bool confirm : {false, true}) {
        SCOPED_TRACE(confirm ? "--confirm" : "dry run");
        Lines args{"--new-be", "new", "--package-manager", "stub-upgrade", "--no-reboot"};
        if (confirm) {
            args.push_back("--confirm");
        }
        auto r = in_process(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vorlune-install: open " + tmp.string() +
                             ": No such file or directory (os error 2)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(changes(), Lines{});
    }
}

TEST_F(UpgradeCli, RootNotOnZfsIsAClearError) {
    pool.set_datasets({{.name = "rpool/ROOT/default", .mounted = "no"}});
    auto r = vl::test::run_cli_on_fakes({"upgrade", "--package-manager", "x"}, pool.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vorlune-install: cannot find the running boot environment (is / on ZFS?): "
                     "no dataset has mountpoint=/\n");
}

// A package manager that leaves a process running inside the chroot (a
// service its scripts started): the process is stopped so that everything
// can be unmounted. The process table is a fake one naming a real process.
TEST_F(UpgradeCli, ProcessesLeftInTheChrootAreStoppedBeforeUnmounting) {
    const auto proc = dir / "proc";
    std::filesystem::create_directories(proc);
    const auto pid_file = dir / "daemon.pid";
    set_chroot("/bin/sleep 300 </dev/null >/dev/null 2>&1 &\n"
               "/bin/mkdir '" +
               proc.string() +
               "/'$!\n"
               "/bin/ln -s \"$1\" '" +
               proc.string() +
               "/'$!/root\n"
               "echo $! >'" +
               pid_file.string() +
               "'\n"
               "exit 0");
    auto r = in_process(
        {"--new-be", "new", "--package-manager", "stub-upgrade", "--no-reboot", "--confirm"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string pid = vl::test::read_file(pid_file);
    pid.erase(pid.find_last_not_of('\n') + 1);
    const std::string mnt = mount_dir();
    EXPECT_NE(
        r.out.find("  WARN stopping process " + pid + " left running in " + mnt + " (SIGTERM)\n"),
        std::string::npos)
        << r.out;
    // Gone, or a zombie waiting for its reaper.
    const std::string stat = vl::test::read_file("/proc/" + pid + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
    EXPECT_EQ(changes(), whole_run());
    EXPECT_TRUE(temp_parent_empty());
}

// SIGTERM while the package manager runs: it gets the signal, is waited
// for, everything is unmounted children first, the directory removed, the
// error shown, and then the process ends by the signal.
TEST_F(UpgradeCli, SignalDuringThePackageManagerUnmountsThenEndsBySignal) {
    const auto started = dir / "started";
    set_chroot("/bin/touch '" + started.string() + "'; exec /bin/sleep 60");
    vl::test::Forked child([&] {
        auto r = in_process({"--new-be", "new", "--package-manager", "stub-upgrade", "--confirm"});
        vl::test::write_file(dir / "child-err", r.err);
    });
    ASSERT_TRUE(vl::test::wait_for_file(started));
    ::kill(child.pid(), SIGTERM);
    int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(changes(),
              concat({k_clone, k_mounts, {"chroot MNT /bin/sh -c stub-upgrade"}, k_unmounts}));
    EXPECT_TRUE(temp_parent_empty());
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Only what the source mounts is mounted, where its mountpoint says: a
// canmount=off container (whose files live in the dataset above it) and a
// mountpoint=none dataset stay unmounted, a dataset whose mountpoint is not
// its name goes where the mountpoint says, a legacy one where the running
// system has it, and each mount comes before the mounts below it. The dry
// run plans the same mounts.
TEST_F(UpgradeCli, MountsWhatTheSourceMountsWhereItsMountpointSays) {
    pool.set_datasets({
        {.name = "rpool/ROOT", .mountpoint = "none", .canmount = "off"},
        {.name = "rpool/ROOT/default", .mounted = "yes", .canmount = "noauto"},
        {.name = "rpool/ROOT/default/usr", .mountpoint = "/usr", .canmount = "off"},
        {.name = "rpool/ROOT/default/usr/local", .mountpoint = "/usr/local"},
        {.name = "rpool/ROOT/default/var", .mountpoint = "/var", .canmount = "noauto"},
        {.name = "rpool/ROOT/default/var/log", .mountpoint = "/var/log"},
        {.name = "rpool/ROOT/default/logs", .mountpoint = "/srv/logs"},
        {.name = "rpool/ROOT/default/cache", .mountpoint = "none"},
        {.name = "rpool/ROOT/default/srv", .mountpoint = "legacy"},
        {.name = "rpool/ROOT/default/opt", .mountpoint = "legacy"},
    });
    vl::test::write_file(mountinfo, vl::test::read_file(mountinfo) +
                                        "3 1 0:3 / /srv rw - zfs rpool/ROOT/default/srv rw\n");
    const Lines mounts = {
        "mount -t zfs -o zfsutil rpool/ROOT/new MNT",
        "mount --make-private MNT",
        "mount -t zfs -o zfsutil rpool/ROOT/new/srv MNT/srv",
        "mount -t zfs -o zfsutil rpool/ROOT/new/logs MNT/srv/logs",
        "mount -t zfs -o zfsutil rpool/ROOT/new/usr/local MNT/usr/local",
        "mount -t zfs -o zfsutil rpool/ROOT/new/var MNT/var",
        "mount -t zfs -o zfsutil rpool/ROOT/new/var/log MNT/var/log",
        "mount --bind /dev MNT/dev",
        "mount --make-private MNT/dev",
        "mount --bind /dev/pts MNT/dev/pts",
        "mount --make-private MNT/dev/pts",
        "mount --bind /proc MNT/proc",
        "mount --make-private MNT/proc",
        "mount --bind /sys MNT/sys",
        "mount --make-private MNT/sys",
        "mount -t tmpfs -o mode=0755,nosuid,nodev tmpfs MNT/run",
    };
    const std::string legacy_note = "  INFO not mounting the clone of rpool/ROOT/default/opt: its "
                                    "mountpoint is legacy and the running system does not have it "
                                    "mounted\n";

    auto dry = in_process({"--new-be", "new", "--package-manager", "stub-upgrade", "--no-reboot"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(dry.out.starts_with(legacy_note)) << dry.out;
    Lines planned;
    const std::string planned_dir = tmp.string() + "/vorlune-upgrade.XXXXXX";
    std::istringstream lines(dry.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("  INFO [dry-run] mount ") && line.find("remount") == line.npos) {
            line = line.substr(std::string_view("  INFO [dry-run] ").size());
            for (auto at = line.find(planned_dir); at != std::string::npos;
                 at = line.find(planned_dir)) {
                line.replace(at, planned_dir.size(), "MNT");
            }
            planned.push_back(line);
        }
    }
    EXPECT_EQ(planned, mounts);

    auto r = in_process(
        {"--new-be", "new", "--package-manager", "stub-upgrade", "--no-reboot", "--confirm"});
    ASSERT_EQ(r.status, 0) << r.err;
    Lines after_clone = changes();
    after_clone.erase(after_clone.begin(),
                      after_clone.begin() + 11); // snapshot, 9 clones, mountpoint
    EXPECT_EQ(after_clone,
              concat({mounts,
                      {"chroot MNT /bin/sh -c stub-upgrade", "umount MNT/run", "umount MNT/sys",
                       "umount MNT/proc", "umount MNT/dev/pts", "umount MNT/dev",
                       "umount MNT/var/log", "umount MNT/var", "umount MNT/usr/local",
                       "umount MNT/srv/logs", "umount MNT/srv", "umount MNT"},
                      {"mount -o remount,rw " + esp.string(), "sync",
                       "mount -o remount,ro " + esp.string()}}));
    EXPECT_TRUE(temp_parent_empty());
}

// What the package manager mounts inside the tree (binfmt_misc below the
// chroot's /proc, as a package's scripts do) is unmounted before the mount
// it sits on; what cannot be unmounted is named, parents first.
TEST_F(UpgradeCli, MountsMadeInsideTheChrootAreUnmountedChildrenFirst) {
    const std::string submount =
        "mount -t binfmt_misc -o rw binfmt_misc MNT/proc/sys/fs/binfmt_misc";
    struct Case {
        std::string umount; // shell code of the fake umount
        std::string error;  // empty: the run succeeds
    };
    const std::vector<Case> cases = {
        {"", ""},
        {fail_when("*/binfmt_misc"),
         "umount MNT/proc/sys/fs/binfmt_misc failed: injected failure — still mounted: MNT, "
         "MNT/proc, MNT/proc/sys/fs/binfmt_misc" +
             k_kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.umount);
        SetUp();
        vl::test::write_file(pool.bin().dir() / "calls.log", "");
        std::filesystem::remove_all(tmp);
        std::filesystem::create_directories(tmp);
        std::filesystem::remove(marker);
        set_umount(c.umount);
        set_chroot("mount -t binfmt_misc -o rw binfmt_misc \"$1/proc/sys/fs/binfmt_misc\"");
        auto r = in_process(
            {"--new-be", "new", "--package-manager", "stub-upgrade", "--no-reboot", "--confirm"});
        const std::string mnt = mount_dir();
        std::string error = c.error;
        for (auto at = error.find("MNT"); at != std::string::npos; at = error.find("MNT")) {
            error.replace(at, 3, mnt);
        }
        EXPECT_EQ(r.status, c.error.empty() ? 0 : 1) << r.err;
        EXPECT_EQ(r.err, c.error.empty() ? "" : "vorlune-install: " + error + "\n");
        const Lines unmounts = {
            "umount MNT/run",  "umount MNT/sys",     "umount MNT/proc/sys/fs/binfmt_misc",
            "umount MNT/proc", "umount MNT/dev/pts", "umount MNT/dev",
            "umount MNT/var",  "umount MNT"};
        Lines expected =
            concat({k_clone, k_mounts, {"chroot MNT /bin/sh -c stub-upgrade", submount}, unmounts});
        if (c.error.empty()) {
            expected = concat({expected,
                               {"mount -o remount,rw " + esp.string(), "sync",
                                "mount -o remount,ro " + esp.string()}});
        }
        EXPECT_EQ(changes(), expected);
        EXPECT_EQ(temp_parent_empty(), c.error.empty());
        EXPECT_EQ(std::filesystem::exists(marker), c.error.empty());
    }
}

// The printed "drop it" commands, run as printed, remove all the upgrade
// made (the clone, its datasets and the snapshot) although the one-shot
// boot names the clone, and leave the bootfs armed instead.
TEST_F(UpgradeCli, DropItRemovesAllTheUpgradeMade) {
    const auto before = pool.names();
    auto r = in_process(
        {"--new-be", "new", "--package-manager", "stub-upgrade", "--no-reboot", "--confirm"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(vl::test::read_file(marker).starts_with("be=rpool/ROOT/new\n"));
    const std::string label = "drop it:         ";
    auto at = r.out.find(label);
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string drop = r.out.substr(at + label.size());
    drop = drop.substr(0, drop.find('\n'));
    std::vector<Lines> commands{{}};
    std::istringstream words(drop);
    for (std::string w; words >> w;) {
        if (w == "&&") {
            commands.emplace_back();
        } else if (w != "vorlune-install") {
            commands.back().push_back(w);
        }
    }
    ASSERT_EQ(commands.size(), 3u) << drop;
    const auto be_ctx = context().be;
    for (const auto& words : commands) {
        SCOPED_TRACE(vl::process::join(words));
        auto step = vl::test::run_in_process(
            [&](CLI::App& app, vl::cli::Registry& reg) { vl::cli::add_be(app, reg, be_ctx); },
            words, pool.path());
        EXPECT_EQ(step.status, 0) << step.err;
    }
    EXPECT_EQ(pool.names(), before);
    EXPECT_TRUE(vl::test::read_file(marker).starts_with("be=rpool/ROOT/default\n"));
}

// Every name the clone would make must fit ZFS's limit of 255 characters,
// the clones of the children and the snapshots too: checked before anything
// is made, in the dry run as in the real one.
TEST_F(UpgradeCli, NamesOverZfsLimitAreRefusedBeforeAnything) {
    const std::string leaf(253 - std::string("rpool/ROOT/").size(), 'n'); // 253 in all
    const std::string child = "rpool/ROOT/default/" + std::string(240 - 19, 'c');
    struct Case {
        std::string new_be;
        std::vector<vl::test::FakeDataset> extra; // datasets of the running environment
        std::string error;
    };
    const std::vector<Case> cases = {
        {leaf,
         {},
         "invalid boot environment name \"" + leaf + "\" — its dataset rpool/ROOT/" + leaf +
             "/var would be 257 characters long, over ZFS's limit of 255"},
        {"new",
         {{.name = child, .mountpoint = "/c"}},
         "cannot snapshot rpool/ROOT/default — the snapshot " + child + "@" + k_snap_name +
             " would be 271 characters long, over ZFS's limit of 255"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        std::vector<vl::test::FakeDataset> rows = {
            {.name = "rpool/ROOT", .mountpoint = "none"},
            {.name = "rpool/ROOT/default", .mounted = "yes"},
            {.name = "rpool/ROOT/default/var", .mountpoint = "/var"},
        };
        rows.insert(rows.end(), c.extra.begin(), c.extra.end());
        pool.set_datasets(rows);
        for (bool confirm : {false, true}) {
            vl::test::write_file(pool.bin().dir() / "calls.log", "");
            Lines args{"--new-be", c.new_be, "--package-manager", "stub-upgrade"};
            if (confirm) {
                args.push_back("--confirm");
            }
            auto r = in_process(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "vorlune-install: " + c.error + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(changes(), Lines{});
        }
    }
}

// Upgrades run one at a time: while another run holds the lock, an upgrade
// waits before it looks at anything (the name it checks could otherwise be
// taken by the other run meanwhile), and goes on once the lock is free.
TEST_F(UpgradeCli, AnUpgradeWaitsWhileAnotherHoldsTheLock) {
    const auto lock_path = run / "vorlune-upgrade.lock";
    std::filesystem::create_directories(lock_path);
    auto held = vl::dir::open_locked(lock_path.string());
    ASSERT_TRUE(held) << held.error().message();
    const int held_fd = held->fd.get();
    const auto log = dir / "child-log";
    const auto done = dir / "child-done";
    vl::test::Forked child([&] {
        ::close(held_fd); // the lock stays with the test's descriptor alone
        vl::log::set_sink([&](vl::log::Level, std::string_view, std::string_view message) {
            std::ofstream(log, std::ios::app) << message << "\n";
        });
        auto r = in_process(
            {"--new-be", "new", "--package-manager", "stub-upgrade", "--no-reboot", "--confirm"});
        vl::test::write_file(done, std::to_string(r.status) + " " + r.err);
    });
    const std::string waiting =
        "waiting for " + lock_path.string() + ": another vorlune-install run holds its lock\n";
    // Until the child waits or ends (a minute at most, a guard only).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (vl::test::read_file(log).find(waiting) == std::string::npos &&
           !std::filesystem::exists(done) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(vl::test::read_file(log), waiting);
    EXPECT_FALSE(std::filesystem::exists(done));
    EXPECT_EQ(pool.call_lines(), Lines{});
    held = std::unexpected(vl::Error::other("released"));
    child.wait();
    EXPECT_EQ(vl::test::read_file(done), "0 ");
    EXPECT_EQ(changes(), whole_run());
}

} // namespace
