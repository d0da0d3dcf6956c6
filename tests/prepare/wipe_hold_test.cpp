// A wipe keeps its disks to itself from the check to the end of its last
// program, on loop devices this test makes and removes (PATH holds only the
// fake sgdisk and wipefs): a second process that tries, while sgdisk runs,
// to claim the device exclusively, to take its block-device lock or to
// mount its file system is refused every time. And the users that no table
// of the kernel shows are found: a process holding the device open, a loop
// device bound through a node deleted since.
#include <gtest/gtest.h>

#include <fstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include "disk/usage.hpp"
#include "prepare/wipe.hpp"
#include "support/env.hpp"
#include "support/forked.hpp"
#include "support/loopdev.hpp"
#include "support/support.hpp"

using vl::test::FakeBin;
using vl::test::Forked;
using vl::test::LoopDevice;
using vl::test::ScopedEnv;
using vl::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t k_image_size = 64ull << 20;
constexpr int k_rounds = 25;

vl::disk::UsageProbe live_host() {
    return vl::disk::UsageProbe{.runner = &vl::process::system_runner()};
}

// In a child: once `started` exists, k_rounds rounds of an exclusive open, a
// block-device lock and a read-only mount of `node`; writes how many
// attempts were made and how many got through to `report`, then creates
// `done`.
void attack(const std::string& node, const fs::path& mnt, const fs::path& started,
            const fs::path& report, const fs::path& done) {
    if (!vl::test::wait_for_file(started)) {
        ::_exit(3);
    }
    int tried = 0;
    std::string through;
    for (int round = 0; round < k_rounds; ++round) {
        ++tried;
        int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            through += "exclusive open;";
            ::close(fd);
        }
        fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            ++tried;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                through += "lock;";
                ::flock(fd, LOCK_UN);
            }
            ::close(fd);
        }
        ++tried;
        if (::mount(node.c_str(), mnt.c_str(), "ext2", MS_RDONLY, nullptr) == 0) {
            through += "mount;";
            ::umount2(mnt.c_str(), MNT_DETACH);
        }
    }
    {
        std::ofstream out(report);
        out << tried << "\n" << through << "\n";
    }
    std::ofstream{done};
}

TEST(WipeHold, NothingClaimsLocksOrMountsTheDiskWhileTheProgramsRun) {
    std::string mkfs = vl::test::system_program("mkfs.ext2");
    std::string sleep = vl::test::system_program("sleep");
    if (mkfs.empty() || sleep.empty()) {
        GTEST_SKIP() << "mkfs.ext2 or sleep is not installed";
    }
    TempDir tmp;
    std::string why;
    auto loop = LoopDevice::scratch(tmp / "disk.img", k_image_size, why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(vl::test::run({mkfs, "-q", "-F", loop->node()}).status, 0);
    fs::create_directories(tmp / "mnt");

    // sgdisk starts, then waits (a minute at most) until the other process
    // has made every attempt.
    FakeBin bin(tmp / "bin");
    bin.add_script("sgdisk", fmt::format(": > {0}/started\n"
                                         "i=0\n"
                                         "while [ ! -e {0}/done ] && [ $i -lt 1200 ]; do\n"
                                         "  {1} 0.05; i=$((i+1))\n"
                                         "done\n",
                                         tmp.path().string(), sleep));
    bin.add("wipefs");
    Forked other(
        [&] { attack(loop->node(), tmp / "mnt", tmp / "started", tmp / "report", tmp / "done"); });

    ScopedEnv path("PATH", bin.path_only());
    auto wiped = vl::prepare::wipe_disks({loop->node()}, vl::process::system_runner(), live_host());
    ASSERT_TRUE(wiped.has_value()) << wiped.error().message();
    int status = other.wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::ifstream in(tmp / "report");
    int tried = 0;
    std::string through;
    in >> tried;
    std::getline(in >> std::ws, through);
    EXPECT_EQ(tried, 3 * k_rounds);
    EXPECT_EQ(through, "") << "got through while the wipe ran";
    EXPECT_EQ(bin.calls().size(), 2u);

    // Let go at the end: the device can be claimed again.
    int fd = ::open(loop->node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
        ::close(fd);
    }
}

TEST(WipeHold, AProcessHoldingTheDiskOpenIsNamed) {
    TempDir tmp;
    std::string why;
    auto loop = LoopDevice::scratch(tmp / "disk.img", k_image_size, why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    const fs::path ready = tmp / "ready";
    const std::string node = loop->node();
    Forked vm([&] {
        int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        (void)fd;
        std::ofstream{ready};
        ::pause();
    });
    ASSERT_TRUE(vl::test::wait_for_file(ready));
    std::string comm = vl::test::read_file("/proc/self/comm");
    comm.pop_back();

    vl::process::PlanRecorder plan{vl::process::system_runner()};
    auto r = vl::prepare::wipe_disks({node}, plan, live_host());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("refusing to wipe {0}: {0} is open in process {1} "
                                               "({2})",
                                               node, vm.pid(), comm));
}

TEST(WipeHold, ALoopDeviceBoundThroughADeletedNodeIsFound) {
    TempDir tmp;
    std::string why;
    auto disk = LoopDevice::scratch(tmp / "disk.img", k_image_size, why);
    if (!disk) {
        GTEST_SKIP() << why;
    }
    struct stat st {};
    ASSERT_EQ(::stat(disk->node().c_str(), &st), 0);
    const fs::path node = tmp / "node";
    ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, st.st_rdev), 0) << std::strerror(errno);
    auto over = LoopDevice::attach(node);
    ASSERT_TRUE(over.has_value());
    fs::remove(node);

    vl::process::PlanRecorder plan{vl::process::system_runner()};
    auto r = vl::prepare::wipe_disks({disk->node()}, plan, live_host());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              fmt::format("refusing to wipe {0}: {0} backs the loop device {1}", disk->node(),
                          over->node()));
}

} // namespace
