// Installs that a signal ends between two renames, at an exact step: the
// flush after the kernel's rename, seen through the flush hook, raises the
// signal while the initramfs still holds the previous build.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

#include "boot/grubenv.hpp"
#include "boot/host.hpp"
#include "boot/host_render.hpp"
#include "boot/slots.hpp"
#include "boot/slots_render.hpp"
#include "support/esp_fixture.hpp"
#include "support/forked.hpp"
#include "support/slot_fixture.hpp"
#include "support/support.hpp"
#include "util/atomic_file.hpp"
#include "util/atomic_file_testing.hpp"
#include "util/signals.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::boot;
using vl::test::Boot;
using vl::test::Forked;
using vl::test::install_slot;
using vl::test::read_file;
using vl::test::TempDir;
using vl::test::write_file;

// The whole file, or "" when it cannot be read (safe in a child process).
std::string contents(const std::string& path) {
    // Binary mode keeps the bytes as they are, so the comparisons against expected file contents
    // are exact.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A flush hook that raises `sig` once, at the first flush after `renamed`
// received `fresh` while `pending` still holds `stale`: between the renames.
vl::atomic_file::FsyncFn raise_between(const std::string& renamed, const std::string& fresh,
                                       const std::string& pending, const std::string& stale,
                                       int sig) {
    // The flag sits behind a shared_ptr because the lambda captures by copy: every copy of the
    // returned hook shares one flag, so the signal is raised at most once.
    auto fired = std::make_shared<bool>(false);
    return [=](int) -> vl::Result<void> {
        // Both files are reread at every flush. The test holds only in the window after the
        // kernel's rename and before the initramfs rename, so the signal lands between the two.
        if (!*fired && contents(renamed) == fresh && contents(pending) == stale) {
            *fired = true;
            ::raise(sig);
        }
        // An empty result reports the flush as succeeded, so the install carries on past the hook
        // whether or not it raised.
        return {};
    };
}

// Only a death by exactly this signal passes. A normal exit, with status 0 or 1, fails the check.
bool ended_by(int status, int sig) {
    return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

// Walks the whole tree for leftover ".vltmp" files. An empty result means every temporary written
// during the run was renamed into place or removed.
std::vector<std::string> temporaries(const fs::path& root) {
    std::vector<std::string> found;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().extension() == ".vltmp") {
            found.push_back(e.path().string());
        }
    }
    return found;
}

// Each signal gets a fresh temporary directory, so one run's files cannot leak into the next. The
// child must die by the signal, yet every file must show the finished install.
TEST(InstallInterrupted, ASingleSlotInstallFinishesItsRenamesBeforeASignalEndsIt) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        TempDir t;
        const std::string boot = (t / "boot").string(), grub = (t / "grub.d").string();
        write_file(t / "src" / "k", "new kernel");
        write_file(t / "src" / "i", "new initramfs");
        write_file(boot + "/vorlune-vmlinuz", "old kernel");
        write_file(boot + "/vorlune-initramfs.img", "old initramfs");
        // No generator runs and writes are made for real. The mode "boot" and cmdline "new" must
        // match the build_cmdline call in the snippet check below.
        const HostInstallRequest req{.signature = std::nullopt,
                                     .kernel = (t / "src" / "k").string(),
                                     .initramfs = (t / "src" / "i").string(),
                                     .boot_dir = boot,
                                     .grub_dir = grub,
                                     .mode = "boot",
                                     .cmdline = "new",
                                     .regenerate_grub = false,
                                     .memtest = false,
                                     .writes = vl::boot::Writes::Made};
        // The install runs in a forked child so the raised signal kills only the child. _exit
        // leaves without running the test process's exit handlers in the child.
        Forked child([&] {
            vl::atomic_file::ScopedFsyncOverride hook(
                raise_between(boot + "/vorlune-vmlinuz", "new kernel",
                              boot + "/vorlune-initramfs.img", "old initramfs", sig));
            ::_exit(install_host(req, vl::process::system_runner()) ? 0 : 1);
        });
        // The child's hook compares against "new kernel" and "old initramfs", the contents written
        // above, so it fires after the first rename only.
        const int status = child.wait();
        EXPECT_TRUE(ended_by(status, sig)) << "wait status " << status;
        EXPECT_EQ(read_file(boot + "/vorlune-vmlinuz"), "new kernel");
        // The initramfs was still old when the signal was raised, so this shows the second rename
        // finished before the signal took effect.
        EXPECT_EQ(read_file(boot + "/vorlune-initramfs.img"), "new initramfs")
            << "the new kernel never boots with the old initramfs";
        // The expected snippet is rendered from the same boot directory and command line, so the
        // grub.d file also had to be fully written before the child died.
        EXPECT_EQ(read_file(grub + "/10_vorlune"),
                  render_grub_snippet(boot, build_cmdline("boot", "new")));
        EXPECT_EQ(temporaries(t.path()), std::vector<std::string>{});
    }
}

// Same window as above, but for the inactive slot of an A/B layout. Besides both files, the
// version file, the incomplete marker and the trial state must all be settled before SIGTERM ends
// the child.
TEST(InstallInterrupted, ASlotInstallFinishesItsRenamesAndItsStateBeforeASignalEndsIt) {
    Boot b;
    // A is the good slot with no trial, so SlotTarget::Inactive resolves to B.
    b.set_env({{"vorlune_slot", "A"}});
    b.stage_files(Slot::A, "a");
    b.stage_files(Slot::B, "b");
    // An old version tag in B lets the test see it replaced by "new\n".
    write_file(b.boot + "/vorlune/B/version", "old\n");
    auto req = b.req(SlotTarget::Inactive, true);
    req.version_tag = "new";
    Forked child([&] {
        vl::atomic_file::ScopedFsyncOverride hook(
            raise_between(b.boot + "/vorlune/B/vmlinuz", "new kernel",
                          b.boot + "/vorlune/B/initramfs.img", "old initramfs b", SIGTERM));
        ::_exit(install_slot(req) ? 0 : 1);
    });
    const int status = child.wait();
    EXPECT_TRUE(ended_by(status, SIGTERM)) << "wait status " << status;
    EXPECT_EQ(read_file(b.boot + "/vorlune/B/vmlinuz"), "new kernel");
    EXPECT_EQ(read_file(b.boot + "/vorlune/B/initramfs.img"), "new initramfs");
    // The tag is written with a trailing newline.
    EXPECT_EQ(read_file(b.boot + "/vorlune/B/version"), "new\n");
    // The marker a slot carries while its files are being replaced is gone, so the install reached
    // its end.
    EXPECT_FALSE(fs::exists(b.boot + "/vorlune/B/incomplete"));
    // The trial of B, with one attempt, was armed before the deferred signal ended the child.
    EXPECT_EQ(b.read_env(),
              (GrubEnv{{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}}));
    EXPECT_EQ(temporaries(b.boot), std::vector<std::string>{});
}

// SIGKILL (or a power cut) cannot wait: the slot it leaves half replaced is
// marked, listed as incomplete, refused by promote and restaged whole by the
// next install into it.
TEST(InstallInterrupted, AKilledSlotInstallLeavesTheSlotMarkedUntilItIsRestaged) {
    // Same setup as the SIGTERM test, but SIGKILL cannot be deferred, so the child dies at the
    // exact point where the kernel is new and the initramfs old.
    Boot b;
    b.set_env({{"vorlune_slot", "A"}});
    b.stage_files(Slot::A, "a");
    b.stage_files(Slot::B, "b");
    write_file(b.boot + "/vorlune/B/version", "old\n");
    auto req = b.req(SlotTarget::Inactive, true);
    req.version_tag = "new";
    Forked child([&] {
        vl::atomic_file::ScopedFsyncOverride hook(
            raise_between(b.boot + "/vorlune/B/vmlinuz", "new kernel",
                          b.boot + "/vorlune/B/initramfs.img", "old initramfs b", SIGKILL));
        ::_exit(install_slot(req) ? 0 : 1);
    });
    ASSERT_TRUE(ended_by(child.wait(), SIGKILL));
    ASSERT_EQ(read_file(b.boot + "/vorlune/B/initramfs.img"), "old initramfs b") << "half replaced";
    // The env is untouched, because the kill came before the trial would have been armed.
    EXPECT_EQ(b.read_env(), (GrubEnv{{"vorlune_slot", "A"}})) << "no trial of it was armed";

    // slots[0] is A and slots[1] is B.
    auto listed = list(b.boot);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_TRUE(listed->slots[1].incomplete);
    EXPECT_FALSE(listed->slots[0].incomplete);
    // B is shown as "incomplete" in place of "present" and keeps its old version. Each file is a
    // few bytes, so the size rounds down to 0 MiB.
    EXPECT_EQ(render_text(*listed), "slot A: present [good]  size=0 MiB  version=-\n"
                                    "slot B: incomplete  size=0 MiB  version=old\n");
    // kernel_bytes is 10, the length of "new kernel", and initramfs_bytes is 15, the length of
    // "old initramfs b": the JSON reports the mixed files as found.
    EXPECT_EQ(to_json(listed->slots[1]).dump(),
              R"({"slot":"B","present":true,"incomplete":true,"kernel_bytes":10,)"
              R"("initramfs_bytes":15,"version":"old","role":""})");
    // A complete slot omits the "incomplete" key altogether rather than writing false.
    EXPECT_EQ(to_json(listed->slots[0]).dump().find("incomplete"), std::string::npos);

    // Both a planned and a made promote must refuse, with the same message.
    for (bool dry_run : {true, false}) {
        auto armed =
            promote({.boot_dir = b.boot,
                     .slot = Slot::B,
                     .writes = dry_run ? vl::boot::Writes::Planned : vl::boot::Writes::Made});
        ASSERT_FALSE(armed);
        EXPECT_EQ(armed.error().message(),
                  "slot B is incomplete — an install into it was interrupted; restage it with "
                  "`vorlune-install install --slot B`");
    }
    // Neither attempt touched the env.
    EXPECT_EQ(b.read_env(), (GrubEnv{{"vorlune_slot", "A"}}));

    // Runs in this process without the hook, so nothing interrupts it. The same request restages B
    // whole.
    auto again = install_slot(req);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(read_file(b.boot + "/vorlune/B/vmlinuz"), "new kernel");
    EXPECT_EQ(read_file(b.boot + "/vorlune/B/initramfs.img"), "new initramfs");
    EXPECT_EQ(read_file(b.boot + "/vorlune/B/version"), "new\n");
    EXPECT_FALSE(fs::exists(b.boot + "/vorlune/B/incomplete"));
    EXPECT_EQ(b.read_env(),
              (GrubEnv{{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}}));
    // With the marker gone, a planned promote of B is accepted.
    EXPECT_TRUE(
        promote({.boot_dir = b.boot, .slot = Slot::B, .writes = vl::boot::Writes::Planned}));
}

// Restaging the slot under trial without promote: the trial is off while
// the slot's files change and back as it was (slot and count) once they are
// all in place.
TEST(InstallInterrupted, RestagingTheTrialSlotPutsItsTrialBack) {
    // A count of "0" and of "3" must come back verbatim, as must the unrelated key "x".
    for (const std::string left : {"1", "0", "3"}) {
        SCOPED_TRACE(left);
        Boot b;
        const GrubEnv before{
            {"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", left}, {"x", "y"}};
        b.set_env(before);
        b.stage_files(Slot::A, "a");
        b.stage_files(Slot::B, "b");
        // Holds the env as it was at the first flush after B's kernel became the new one,
        // mid-install.
        std::optional<GrubEnv> during;
        // The hook is installed in this process, with no fork, and only records; it never raises.
        vl::atomic_file::ScopedFsyncOverride hook([&](int) -> vl::Result<void> {
            if (!during && contents(b.boot + "/vorlune/B/vmlinuz") == "new kernel") {
                during = b.read_env();
            }
            return {};
        });
        // The second argument false is passed here, unlike the tests above, and the install ends
        // unpromoted.
        auto r = install_slot(b.req(SlotTarget::Inactive, false));
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(during);
        // While B's files change, both trial keys are gone and the unrelated key stays.
        EXPECT_EQ(*during, (GrubEnv{{"vorlune_slot", "A"}, {"x", "y"}})) << "off while it changes";
        // Once all files are in place, the env matches the starting one exactly, count included.
        EXPECT_EQ(b.read_env(), before);
        EXPECT_EQ(r->state.trial, Slot::B);
        EXPECT_FALSE(r->promoted);
    }
}

} // namespace

namespace {

// A flush hook that raises `sig` at every flush once `path` holds `content`:
// signals that keep coming from that point of a run on.
vl::atomic_file::FsyncFn raise_from(const std::string& path, const std::string& content, int sig) {
    // There is no fired flag: once the kernel is new, every later flush raises again, so the
    // signal keeps arriving at each remaining step.
    return [=](int) -> vl::Result<void> {
        if (contents(path) == content) {
            ::raise(sig);
        }
        return {};
    };
}

} // namespace

// SIGTERM from the slot's first rename on, again at every later step: the
// run still puts the grub.d snippet in place and returns its outcome, which
// the command prints before the signal ends it; a generator asked for is not
// started then, and the outcome says so.
TEST(InstallInterrupted, ASlotInstallPutsItsSnippetInPlaceBeforeASignalEndsIt) {
    // Runs once without and once with grub regeneration asked for. The outcome text and the
    // generator call differ between the two.
    for (bool regenerate : {false, true}) {
        SCOPED_TRACE(regenerate ? "with the generator" : "without the generator");
        Boot b;
        // The ESP fixture supplies the lookup and the runner that install_host_ab uses.
        vl::test::FakeEsp esp{b.t / "esp"};
        esp.partition(b.boot, "vdz2", "1A2B-3C4D", "0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b");
        b.set_env({{"vorlune_slot", "A"}});
        b.stage_files(Slot::A, "a");
        b.stage_files(Slot::B, "b");
        const std::string grub = (b.t / "grub.d").string();
        // The only program the child can find is a fake update-grub that logs its calls. The empty
        // log lets calls() show whether it ran.
        vl::test::FakeBin fakes{b.t / "fakes"};
        write_file(fakes.dir() / "calls.log", "");
        fakes.add("update-grub");
        // The child writes its rendered outcome here so the parent can read it after the child has
        // died.
        const std::string said = (b.t / "said").string();
        const AbInstallRequest req{.slot = b.req(SlotTarget::Inactive, true),
                                   .grub_dir = grub,
                                   .mode = "boot",
                                   .cmdline = "",
                                   .regenerate_grub = regenerate,
                                   .esp = esp.lookup()};
        Forked child([&] {
            ::setenv("PATH", fakes.path_only().c_str(), 1);
            vl::atomic_file::ScopedFsyncOverride hook(
                raise_from(b.boot + "/vorlune/B/vmlinuz", "new kernel", SIGTERM));
            // Stays 1 unless the block below assigns the outcome.
            int code = 1;
            {
                // As the command holds it, around the install and its output.
                const vl::signals::DeferTermination defer;
                // Inside the deferral, the SIGTERMs raised by the hook are held. The test expects
                // the child to die by SIGTERM after the outcome is written, so _exit is never
                // reached.
                auto r = install_host_ab(req, esp.runner);
                if (r) {
                    r->slot.dry_run = false; // as the command marks it
                }
                // The temporary stream is flushed and closed at the end of this statement, before
                // the deferral ends, so the parent reads the full text.
                std::ofstream(said) << (r ? render_text(*r) : r.error().message());
                code = r ? 0 : 1;
            }
            ::_exit(code);
        });
        const int status = child.wait();
        EXPECT_TRUE(ended_by(status, SIGTERM)) << "wait status " << status;
        EXPECT_EQ(read_file(b.boot + "/vorlune/B/vmlinuz"), "new kernel");
        EXPECT_EQ(read_file(b.boot + "/vorlune/B/initramfs.img"), "new initramfs");
        EXPECT_EQ(
            b.read_env(),
            (GrubEnv{{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}}));
        ASSERT_TRUE(fs::exists(grub + "/10_vorlune")) << "the staged slot has its menu";
        // The snippet names slot B, the slot just staged.
        EXPECT_NE(read_file(grub + "/10_vorlune").find("vorlune.slot=B"), std::string::npos);
        const std::string text = read_file(said);
        EXPECT_TRUE(text.starts_with("vorlune slot install:\n")) << text;
        EXPECT_NE(text.find("  grub.d    -> " + grub + "/10_vorlune\n"), std::string::npos) << text;
        const std::string warning =
            "  WARNING   :  interrupted by SIGTERM once the slot and the snippet were in place — "
            "grub.cfg was not regenerated; run grub-mkconfig (e.g. update-grub)\n";
        // The warning appears only when regeneration was asked for and then skipped because of the
        // signal.
        EXPECT_EQ(text.find(warning) != std::string::npos, regenerate) << text;
        // Even when asked for, the generator never ran once the signal was pending.
        EXPECT_TRUE(fakes.calls().empty()) << "the generator is not started once interrupted";
        EXPECT_EQ(temporaries(b.t.path()), std::vector<std::string>{});
    }
}
