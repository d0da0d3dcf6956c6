// `vorlune-install upgrade` over a fake pool with fake mount, umount, chroot
// and reboot programs: the built binary for the dry run, and the same grammar
// and runner in this process (with the running system, the mount directory's
// parent and the ESP in temp directories) where the upgrade acts. PATH holds
// the fakes only; nothing is mounted for real.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/upgrade.hpp"
#include "support/cli_harness.hpp"
#include "support/fake_pool.hpp"
#include "support/forked.hpp"
#include "upgrade/services.hpp"

namespace up = vl::upgrade;
using vl::test::FakePool;
using vl::test::RunResult;
using vl::test::TempDir;
using Lines = std::vector<std::string>;

namespace {

const std::string k_snap_name = "pre-clone-2026-12-10T02-30-05Z";
const std::string k_kept = " — the new boot environment rpool/ROOT/new is kept for inspection, "
                           "the running one (rpool/ROOT/default) is unchanged and no one-shot "
                           "boot is armed; remove it with: vorlune-install be destroy "
                           "rpool/ROOT/new --yes";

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
        vl::test::write_file(root / "etc/os-release", "ID=debian\n");
        set_umount("");
        set_chroot("exit 0");
        pool.bin().add("systemctl");
        pool.bin().add("reboot");
    }

    // umount: `extra` (e.g. a fail_when), then, as a real unmount reveals
    // the empty mount point, removes the empty directories below a mount
    // directory of upgrade (never a file).
    void set_umount(const std::string& extra) {
        pool.bin().add_script("umount", extra + "case \"$1\" in '" + tmp.string() +
                                            "'/vorlune-upgrade.*) /usr/bin/find \"$1\" -mindepth 1 "
                                            "-depth -type d -empty -delete;; esac\n");
    }
    void set_mount(const std::string& extra) { pool.bin().add_script("mount", extra); }
    void set_chroot(const std::string& body) { pool.bin().add_script("chroot", body); }

    up::Context context() const {
        up::Context ctx;
        ctx.be.clock = [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(1796869805));
        };
        ctx.be.esp = esp.string();
        // Not there unless a test writes it: the running environment comes from zfs's listing.
        ctx.be.mountinfo = (dir / "mountinfo").string();
        ctx.root = root.string();
        ctx.temp_parent = tmp.string();
        ctx.systemd_dir = (dir / "systemd").string();
        ctx.proc = (dir / "proc").string();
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
};

const Lines k_clone = {
    "zfs snapshot -r rpool/ROOT/default@" + k_snap_name,
    "zfs clone -o canmount=noauto rpool/ROOT/default@" + k_snap_name + " rpool/ROOT/new",
    "zfs clone -o canmount=noauto rpool/ROOT/default/var@" + k_snap_name + " rpool/ROOT/new/var",
    "zfs set mountpoint=/ rpool/ROOT/new",
};
const Lines k_mounts = {
    "mount -t zfs -o zfsutil rpool/ROOT/new MNT",
    "mount -t zfs -o zfsutil rpool/ROOT/new/var MNT/var",
    "mount --bind /dev MNT/dev",
    "mount --bind /dev/pts MNT/dev/pts",
    "mount --bind /proc MNT/proc",
    "mount --bind /sys MNT/sys",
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
                         "drop it:         vorlune-install be destroy rpool/ROOT/new --yes\n"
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
         {k_mounts[0], k_mounts[1], "umount MNT"},
         "mount -t zfs -o zfsutil rpool/ROOT/new/var MNT/var failed: injected failure" + k_kept},
        {fail_when("'--bind /sys '*"),
         "",
         "exit 0",
         {k_mounts[0], k_mounts[1], k_mounts[2], k_mounts[3], k_mounts[4], k_mounts[5],
          "umount MNT/proc", "umount MNT/dev/pts", "umount MNT/dev", "umount MNT/var",
          "umount MNT"},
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
        // directory stays, and nothing is armed.
        {"", fail_when("*/var"), "exit 0",
         concat({k_mounts, {"chroot MNT /bin/sh -c stub-upgrade"}, k_unmounts}),
         "umount MNT/var failed: injected failure — still mounted: MNT/var" + k_kept, false},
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

TEST_F(UpgradeCli, FailedCloneMountsNothing) {
    pool.fail_on("zfs clone -o canmount=noauto rpool/ROOT/default/var@" + k_snap_name +
                 " rpool/ROOT/new/var");
    auto r = in_process({"--new-be", "new", "--package-manager", "stub-upgrade", "--confirm"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vorlune-install: zfs clone -o canmount=noauto rpool/ROOT/default/var@" +
                         k_snap_name +
                         " rpool/ROOT/new/var failed: injected failure — the running boot "
                         "environment (rpool/ROOT/default) is unchanged; whatever was made of "
                         "rpool/ROOT/new stays (remove it with: vorlune-install be destroy "
                         "rpool/ROOT/new --yes)\n");
    EXPECT_EQ(changes(), Lines(k_clone.begin(), k_clone.begin() + 3));
    EXPECT_TRUE(temp_parent_empty());
}

TEST_F(UpgradeCli, JsonNamesBothEnvironmentsTheCommandAndEachStep) {
    auto r = in_process({"--json", "--new-be", "new", "--package-manager", "stub-upgrade",
                         "--no-reboot", "--confirm"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto json_at = r.out.find("{\n");
    ASSERT_NE(json_at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(json_at), R"({
  "running_be": "rpool/ROOT/default",
  "new_be": "rpool/ROOT/new",
  "snapshot": "rpool/ROOT/default@pre-clone-2026-12-10T02-30-05Z",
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
        set_umount("case \"$1\" in */vorlune-upgrade.??????) /bin/ls -A \"$1/usr/sbin\" >'" +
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
             "  INFO [dry-run] recursive clone of the rpool/ROOT/default subtree -> "
             "rpool/ROOT/new (canmount=noauto)\n"
             "  INFO [dry-run] zfs set mountpoint=/ rpool/ROOT/new\n"
             "  INFO [dry-run] mount -t zfs -o zfsutil rpool/ROOT/new /tmp/vorlune-upgrade.XXXXXX\n"
             "  INFO [dry-run] mount -t zfs -o zfsutil rpool/ROOT/new/var "
             "/tmp/vorlune-upgrade.XXXXXX/var\n"
             "  INFO [dry-run] mount --bind /dev /tmp/vorlune-upgrade.XXXXXX/dev\n"
             "  INFO [dry-run] mount --bind /dev/pts /tmp/vorlune-upgrade.XXXXXX/dev/pts\n"
             "  INFO [dry-run] mount --bind /proc /tmp/vorlune-upgrade.XXXXXX/proc\n"
             "  INFO [dry-run] mount --bind /sys /tmp/vorlune-upgrade.XXXXXX/sys\n"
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
             "drop it:         vorlune-install be destroy rpool/ROOT/new --yes\n"
             "reboot:          not requested\n"
             "\n"
             "Pass --confirm to actually clone, upgrade and arm the one-shot boot.\n");
    EXPECT_EQ(pool.call_lines(),
              (Lines{"zfs list -H -o name,mountpoint,mounted", "zfs list -H -o name -r rpool/ROOT",
                     "zfs list -H -o name -r rpool/ROOT/default"}));
}

TEST_F(UpgradeCli, DryRunJsonHasNoHintAndPlannedSteps) {
    auto r = in_process({"--json", "--new-be", "new"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("  INFO [dry-run] chroot " + tmp.string() +
                         "/vorlune-upgrade.XXXXXX env DEBIAN_FRONTEND=noninteractive "
                         "APT_LISTCHANGES_FRONTEND=none NEEDRESTART_SUSPEND=1 apt-get update\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  INFO [dry-run] reboot\n"), std::string::npos) << r.out;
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

} // namespace
