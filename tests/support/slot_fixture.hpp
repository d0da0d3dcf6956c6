// A temp boot directory with a source build next to it, for the slot tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "boot/files.hpp"
#include "boot/grubenv.hpp"
#include "boot/grubenv_testing.hpp"
#include "boot/slots.hpp"
#include "support/support.hpp"
#include "util/dir.hpp"

namespace vl::test {

// Stages a build into a slot as the host install does: the build checked,
// then the boot directory made and locked (not in a dry run) around
// install_slot_locked.
inline vl::Result<vl::boot::SlotInstallOutcome>
install_slot(const vl::boot::SlotInstallRequest& req) {
    // The build is checked before any directory is made or locked, so a missing kernel or
    // initramfs fails with its path and leaves the boot directory untouched.
    if (!vl::dir::is_regular_file(req.kernel)) {
        return vl::fail("kernel not found: {}", req.kernel);
    }
    if (!vl::dir::is_regular_file(req.initramfs)) {
        return vl::fail("initramfs not found: {}", req.initramfs);
    }
    // In a dry run (Writes::Planned) nothing is created and no lock is taken; otherwise the locked
    // descriptor lives until the return, so install_slot_locked runs while it is held.
    std::optional<vl::dir::DirFd> lock;
    if (req.writes == vl::boot::Writes::Made) {
        // The boot directory is made first because open_locked needs an existing directory to
        // open.
        TRY(vl::boot::make_dirs(req.boot_dir));
        lock = TRY(vl::dir::open_locked(req.boot_dir));
    }
    return vl::boot::install_slot_locked(req);
}

struct Boot {
    using Slot = vl::boot::Slot;
    using SlotTarget = vl::boot::SlotTarget;
    using GrubEnv = vl::boot::GrubEnv;
    // The temporary directory is declared first so it exists before the three paths below are
    // built from it.
    TempDir t;
    std::string boot = (t / "boot").string();
    std::string kernel = (t / "src-vmlinuz").string();
    std::string initramfs = (t / "src-initramfs.img").string();

    // The source files hold "new ..." while staged slot files hold "old ...", so a test can tell
    // from the content which copy ended up where.
    Boot() {
        std::filesystem::create_directories(boot);
        vl::test::write_file(kernel, "new kernel");
        vl::test::write_file(initramfs, "new initramfs");
    }
    std::string env() const { return boot + "/vorlune/vorlune.env"; }
    void set_env(const GrubEnv& e) const {
        std::filesystem::create_directories(boot + "/vorlune");
        ASSERT_TRUE(vl::boot::write_grubenv(env(), e));
    }
    GrubEnv read_env() const {
        auto r = vl::boot::read_grubenv(env());
        EXPECT_TRUE(r) << r.error().message();
        // On a read failure the test is marked failed but continues with an empty GrubEnv.
        return r.value_or(GrubEnv{});
    }
    // The tag tells slots apart: stage_files(s, "a") writes "old kernel a" and "old initramfs a"
    // under vorlune/<slot name>.
    void stage_files(Slot s, const std::string& tag = "") const {
        const std::string dir = boot + "/vorlune/" + std::string(vl::boot::slot_name(s));
        vl::test::write_file(dir + "/vmlinuz", "old kernel " + tag);
        vl::test::write_file(dir + "/initramfs.img", "old initramfs " + tag);
    }
    void legacy() const {
        vl::test::write_file(boot + "/vorlune-vmlinuz", "legacy kernel");
        vl::test::write_file(boot + "/vorlune-initramfs.img", "legacy initramfs");
    }
    vl::boot::SlotInstallRequest req(SlotTarget target, bool promote = false,
                                     bool dry_run = false) const {
        return vl::boot::SlotInstallRequest{.version_tag = std::nullopt,
                                            .kernel = kernel,
                                            .initramfs = initramfs,
                                            .boot_dir = boot,
                                            .slot = target,
                                            .promote = promote,
                                            .writes = dry_run ? vl::boot::Writes::Planned
                                                              : vl::boot::Writes::Made};
    }
    // Every path below the boot directory with its content, to prove a dry run wrote nothing.
    std::string tree() const {
        std::string out;
        for (auto& e : std::filesystem::recursive_directory_iterator(boot)) {
            // Each entry becomes one line: a file as "path=content", a directory as "path/".
            out += e.path().string() +
                   (e.is_regular_file() ? "=" + vl::test::read_file(e.path()) : "/") + "\n";
        }
        return out;
    }
};

} // namespace vl::test
