// The built binary against concurrent runs, a held lock and full file
// systems. Every run of vorlune-install here gets a PATH of fake programs
// only; the shell around it uses the host's tools (flock, cmp, mount).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/esp_fixture.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using vl::test::FakeBin;
using vl::test::read_file;
using vl::test::RunOptions;
using vl::test::RunResult;
using vl::test::TempDir;
using vl::test::write_file;

struct Scene {
    TempDir t;
    FakeBin fakes{t / "fakes"};
    std::string boot = (t / "boot").string();
    std::string grub = (t / "grub.d").string();
    std::string src = (t / "src").string();
    // The slot installs stage at the root of the boot directory's file
    // system: a tmpfs mounted there.
    vl::test::TmpfsMountPoint esp{boot};

    Scene() {
        write_file(fakes.dir() / "calls.log", "");
        // The slot installs identify the ESP of the boot directory; here its
        // file system passes for an ESP partition.
        fakes.add("blkid", "UUID=1A2B-3C4D\nTYPE=vfat\n"
                           "PART_ENTRY_UUID=0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b\n");
    }
    // Runs `script` with sh; $1 is the CLI, $2 the fakes' directory, $3 the
    // sources, $4 the boot directory, $5 the grub directory, then `extra`.
    RunResult sh(const std::string& script, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> argv{
            "sh", "-c", script, "sh", vl::test::cli_path(), fakes.path_only(), src, boot, grub};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return vl::test::run(argv);
    }
};

bool can_unshare() {
    return vl::test::run({"unshare", "-m", "--propagation", "private", "true"}).status == 0;
}

bool have(const std::string& program) {
    return vl::test::run({"sh", "-c", "command -v " + program}).status == 0;
}

// The lines of `text`.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

TEST(InstallConcurrency, TwoRunsOnOneBootDirectoryLeaveOneWholeBuild) {
    struct Case {
        const char* what;
        std::string slot_args;
        std::string files; // relative to the boot directory: kernel, then initramfs, per slot
    };
    const Case cases[] = {
        {"single-slot", "", "vorlune-vmlinuz vorlune-initramfs.img"},
        {"slot", "--slot inactive",
         "vorlune/A/vmlinuz vorlune/A/initramfs.img vorlune/B/vmlinuz vorlune/B/initramfs.img"},
    };
    // Each pair starts two installs of different builds at once and then checks
    // that every installed file is one of the two sources, byte for byte.
    const std::string script = R"(
cli=$1 fakes=$2 src=$3 boot=$4 grub=$5 slot=$6 files=$7
for n in $(seq 1 30); do
  PATH="$fakes" "$cli" install --kernel "$src/ka" --initramfs "$src/ia" --boot-dir "$boot" \
    --grub-dir "$grub" $slot --confirm >/dev/null 2>>"$src/errors" & a=$!
  PATH="$fakes" "$cli" install --kernel "$src/kb" --initramfs "$src/ib" --boot-dir "$boot" \
    --grub-dir "$grub" $slot --confirm >/dev/null 2>>"$src/errors" & b=$!
  wait $a; sa=$?; wait $b; sb=$?
  verdict=whole
  for f in $files; do
    case $f in *vmlinuz) x=k ;; *) x=i ;; esac
    [ -e "$boot/$f" ] || continue
    cmp -s "$boot/$f" "$src/${x}a" || cmp -s "$boot/$f" "$src/${x}b" || verdict="spliced $f"
  done
  left=$(find "$boot" "$grub" -name '*.vltmp' | wc -l)
  echo "$sa $sb $verdict $left"
done
cat "$src/errors"
)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        // Two builds large enough that copying one takes several writes.
        write_file(s.src + "/ka", std::string(4 << 20, 'a'));
        write_file(s.src + "/kb", std::string(4 << 20, 'b'));
        write_file(s.src + "/ia", std::string(4 << 20, 'A'));
        write_file(s.src + "/ib", std::string(4 << 20, 'B'));
        auto r = s.sh(script, {c.slot_args, c.files});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, [] {
            std::string expected;
            for (int n = 0; n < 30; ++n) {
                expected += "0 0 whole 0\n";
            }
            return expected;
        }());
    }
}

TEST(InstallConcurrency, ARunWaitsForTheLockAndSaysSo) {
    if (!have("flock")) {
        GTEST_SKIP() << "flock(1) is not installed";
    }
    struct Case {
        const char* what;
        std::vector<std::string> args; // the boot and source options are added
        bool slot_a_good;              // a first slot install ran before
        std::string written;           // a file the run writes, relative to the boot directory
    };
    const Case cases[] = {
        {"single-slot install", {"install", "--confirm"}, false, "vorlune-vmlinuz"},
        {"slot install", {"install", "--slot", "inactive", "--confirm"}, true, "vorlune/B/vmlinuz"},
        {"promote", {"vorlune", "promote", "B", "--confirm"}, true, "vorlune/vorlune.env"},
        {"rollback", {"vorlune", "rollback", "--confirm"}, true, "vorlune/vorlune.env"},
    };
    // Holds the boot directory's lock, starts the run, waits until it says it
    // waits (or ends), looks whether it wrote, releases the lock.
    const std::string script = R"(
cli=$1 fakes=$2 src=$3 boot=$4 grub=$5 written=$6; shift 6
[ -e "$boot/vorlune/vorlune.env" ] && cp "$boot/vorlune/vorlune.env" "$src/env-before"
exec 9<"$boot"
flock -x 9
out="$src/out"
PATH="$fakes" "$cli" "$@" >"$out" 2>&1 9<&- & pid=$!
until grep -q 'waiting for' "$out" || ! kill -0 $pid 2>/dev/null; do sleep 0.05; done
if [ "$written" = vorlune/vorlune.env ]; then
  cmp -s "$boot/$written" "$src/env-before" && echo "untouched while locked" || echo "written while locked"
else
  [ -e "$boot/$written" ] && echo "written while locked" || echo "untouched while locked"
fi
exec 9<&-
wait $pid; echo "status $?"
cat "$out"
)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        write_file(s.src + "/k", "kernel");
        write_file(s.src + "/i", "initramfs");
        const std::vector<std::string> sources{"--kernel",   s.src + "/k", "--initramfs",
                                               s.src + "/i", "--grub-dir", s.grub};
        fs::create_directories(s.boot);
        RunOptions o;
        o.env["PATH"] = s.fakes.path_only();
        if (c.slot_a_good) {
            std::vector<std::string> first{"install",   "--slot",     "inactive",
                                           "--confirm", "--boot-dir", s.boot};
            first.insert(first.end(), sources.begin(), sources.end());
            auto setup = vl::test::run_cli(first, o);
            ASSERT_EQ(setup.status, 0) << setup.err;
        }
        if (c.args[0] == "vorlune") {
            // B staged and, for rollback, armed: the run's change shows in the block.
            write_file(s.boot + "/vorlune/B/vmlinuz", "k");
            write_file(s.boot + "/vorlune/B/initramfs.img", "i");
        }
        if (c.what == std::string("rollback")) {
            auto armed = vl::test::run_cli(
                {"vorlune", "promote", "B", "--confirm", "--boot-dir", s.boot}, o);
            ASSERT_EQ(armed.status, 0) << armed.err;
        }
        std::vector<std::string> args{c.written};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--boot-dir", s.boot});
        if (c.args[0] == "install") {
            args.insert(args.end(), sources.begin(), sources.end());
        }
        const std::string env_before = fs::exists(s.boot + "/vorlune/vorlune.env")
                                           ? read_file(s.boot + "/vorlune/vorlune.env")
                                           : "";
        auto r = s.sh(script, args);
        ASSERT_EQ(r.status, 0) << r.err;
        auto out = lines(r.out);
        ASSERT_GE(out.size(), 3u) << r.out;
        EXPECT_EQ(out[0], "untouched while locked");
        EXPECT_EQ(out[1], "status 0");
        EXPECT_TRUE(out[2].ends_with(" INFO waiting for " + s.boot +
                                     ": another vorlune-install run holds its lock"))
            << out[2];
        EXPECT_EQ(r.out.find("waiting for", r.out.find("waiting for") + 1), std::string::npos)
            << "said once";
        EXPECT_TRUE(fs::exists(s.boot + "/" + c.written));
        if (c.written == "vorlune/vorlune.env") {
            EXPECT_NE(read_file(s.boot + "/vorlune/vorlune.env"), env_before)
                << "the run went on after the wait";
        }
    }
}

// An install holds the boot directory's lock and the grub.d directory's
// lock together for its whole run, always taking the boot directory's first,
// so that a concurrent install cannot pair its files with this run's menu
// entry. Seen from outside while the run waits for one of them.
TEST(InstallConcurrency, BothDirectoriesStayLockedForTheWholeRun) {
    if (!have("flock")) {
        GTEST_SKIP() << "flock(1) is not installed";
    }
    const std::string script = R"(
cli=$1 fakes=$2 src=$3 boot=$4 grub=$5 held=$6 other=$7; shift 7
exec 9<"$held"
flock -x 9
out="$src/out"
PATH="$fakes" "$cli" "$@" >"$out" 2>&1 9<&- & pid=$!
until grep -q 'waiting for' "$out" || ! kill -0 $pid 2>/dev/null; do sleep 0.05; done
if flock -n "$other" true; then echo "other free"; else echo "other held"; fi
exec 9<&-
wait $pid; echo "status $?"
)";
    struct Case {
        const char* what;
        bool hold_grub;    // else the boot directory's lock is held
        const char* other; // what the other lock is while the run waits
    };
    const Case cases[] = {
        {"grub.d held: the run waits holding the boot directory", true, "other held"},
        {"boot held: the run waits before taking grub.d", false, "other free"},
    };
    for (const char* slot : {"", "--slot"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (*slot ? " (slot)" : " (single-slot)"));
            Scene s;
            write_file(s.src + "/k", "kernel");
            write_file(s.src + "/i", "initramfs");
            fs::create_directories(s.boot);
            fs::create_directories(s.grub);
            std::vector<std::string> args{c.hold_grub ? s.grub : s.boot,
                                          c.hold_grub ? s.boot : s.grub,
                                          "install",
                                          "--kernel",
                                          s.src + "/k",
                                          "--initramfs",
                                          s.src + "/i",
                                          "--boot-dir",
                                          s.boot,
                                          "--grub-dir",
                                          s.grub,
                                          "--confirm"};
            if (*slot) {
                args.insert(args.end(), {"--slot", "inactive"});
            }
            auto r = s.sh(script, args);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, std::string(c.other) + "\nstatus 0\n");
            EXPECT_NE(read_file(s.src + "/out")
                          .find(" INFO waiting for " + (c.hold_grub ? s.grub : s.boot) +
                                ": another vorlune-install run holds its lock"),
                      std::string::npos)
                << read_file(s.src + "/out");
        }
    }
}

// One directory for both: the run takes its lock once (a second lock on it
// would wait for the first forever).
TEST(InstallConcurrency, OneDirectoryForBootAndGrubIsLockedOnce) {
    for (const std::vector<std::string>& slot :
         {std::vector<std::string>{}, std::vector<std::string>{"--slot", "inactive"}}) {
        Scene s;
        write_file(s.src + "/k", "kernel");
        write_file(s.src + "/i", "initramfs");
        std::vector<std::string> args{"--kernel",   s.src + "/k", "--initramfs",
                                      s.src + "/i", "--grub-dir", s.boot};
        args.insert(args.end(), slot.begin(), slot.end());
        auto r = s.sh("cli=$1 fakes=$2 boot=$4; shift 5; t=$(command -v timeout)\n"
                      "PATH=\"$fakes\" \"$t\" 60 \"$cli\" install --boot-dir \"$boot\" --confirm "
                      "\"$@\" >/dev/null",
                      args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::exists(s.boot + "/10_vorlune"));
    }
}

const std::string k_install = R"(
cli=$1 fakes=$2 src=$3 boot=$4 grub=$5
install() { PATH="$fakes" "$cli" install --boot-dir "$boot" --grub-dir "$grub" --confirm "$@"; }
show() { for f in "$@"; do printf '%s: ' "$f"; cat "$boot/$f" 2>&1; echo; done; }
)";

// Runs `script` in a private mount namespace with a tmpfs of `size` over the
// scene's boot directory; the tmpfs vanishes with the namespace, so the
// script prints what it finds.
RunResult on_full_disk(const Scene& s, const std::string& size, const std::string& script) {
    fs::create_directories(s.boot);
    return vl::test::run(
        {"unshare", "-m", "--propagation", "private", "sh", "-c",
         "mount -t tmpfs -o size=" + size + " vltest \"$4\" || exit 99\n" + k_install + script,
         "sh", vl::test::cli_path(), s.fakes.path_only(), s.src, s.boot, s.grub});
}

// Sources sized in 4 KiB pages, the unit a tmpfs counts in.
void small_sources(const Scene& s) {
    write_file(s.src + "/k1", "kernel one");
    write_file(s.src + "/i1", "initramfs one");
    write_file(s.src + "/k2", "kernel two");
    write_file(s.src + "/big", std::string(40 << 10, 'x'));
}

// `text` with every "{src}" and "{boot}" replaced by the scene's directories.
std::string in_scene(const Scene& s, std::string text) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{src}", s.src}, {"{boot}", s.boot}}) {
        for (std::size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

TEST(InstallFullDisk, AFailedInstallLeavesNothingBroken) {
    if (!can_unshare()) {
        GTEST_SKIP() << "needs a private mount namespace (unshare -m)";
    }
    struct Case {
        const char* what;
        std::string size; // of the tmpfs over the boot directory
        std::string script;
        std::string out; // with {src} and {boot} for the scene's directories
    };
    const Case cases[] = {
        {"single-slot: the previous install stays whole",
         // 4 pages: the first install takes 2, the new kernel's temporary a third.
         "16k", R"(
install --kernel "$src/k1" --initramfs "$src/i1" >/dev/null 2>&1 || echo "first install failed"
install --kernel "$src/k2" --initramfs "$src/big" >/dev/null 2>"$src/err"; echo "status $?"
grep -v WARNING "$src/err"
show vorlune-vmlinuz vorlune-initramfs.img
ls -A "$boot"
)",
         "status 1\n"
         "vorlune-install: copy {src}/big -> {boot}/vorlune-initramfs.vltmp: No space left on "
         "device (os error 28)\n"
         "vorlune-vmlinuz: kernel one\n"
         "vorlune-initramfs.img: initramfs one\n"
         "vorlune-initramfs.img\n"
         "vorlune-vmlinuz\n"},
        {"restaging an armed slot disarms it and keeps its files",
         // 8 pages: A (2), B (2 and its version), the block, and one for the new kernel.
         "32k", R"(
install --slot inactive --kernel "$src/k1" --initramfs "$src/i1" >/dev/null 2>&1 || echo "A failed"
install --slot inactive --promote --version-tag old --kernel "$src/k1" --initramfs "$src/i1" \
  >/dev/null 2>&1 || echo "B failed"
install --slot B --promote --version-tag new --kernel "$src/k2" --initramfs "$src/big" >/dev/null 2>"$src/err"
echo "status $?"
grep -v WARNING "$src/err"
show vorlune/B/vmlinuz vorlune/B/initramfs.img vorlune/B/version
grep -a '^vorlune' "$boot/vorlune/vorlune.env"
find "$boot" -name '*.vltmp'
)",
         "status 1\n"
         "vorlune-install: copy {src}/big -> {boot}/vorlune/B/initramfs.vltmp: No space left on "
         "device (os error 28)\n"
         "vorlune/B/vmlinuz: kernel one\n"
         "vorlune/B/initramfs.img: initramfs one\n"
         "vorlune/B/version: old\n\n"
         "vorlune_slot=A\n"},
        {"a first slot install leaves no broken block",
         // 2 pages: the slot's two files fit, its mark (or the block) does not.
         "8k", R"(
install --slot inactive --kernel "$src/k1" --initramfs "$src/i1" >/dev/null 2>"$src/err"; echo "status $?"
grep -v WARNING "$src/err"
ls -A "$boot/vorlune"
PATH="$fakes" "$cli" vorlune list --boot-dir "$boot" 2>&1
)",
         "status 1\n"
         "vorlune-install: write {boot}/vorlune/A/incomplete.vltmp: No space left on device (os "
         "error 28)\n"
         "A\n"
         "no vorlune.env — single-slot layout (not yet A/B)\n"
         "slot A: empty  size=-  version=-\n"
         "slot B: empty  size=-  version=-\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        small_sources(s);
        auto r = on_full_disk(s, c.size, c.script);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, in_scene(s, c.out));
    }
}

} // namespace
