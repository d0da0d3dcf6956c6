// The sgdisk command lines that execute builds, run by the real sgdisk on loop
// devices over sparse files this test creates. The md and FAT steps stay fakes
// (PATH holds only the fakes and a link to sgdisk); the disks are described
// through the serial seam because loop devices have no serial.
#include <gtest/gtest.h>

#include "prepare/partition.hpp"
#include "support/env.hpp"
#include "support/loopdev.hpp"
#include "support/support.hpp"

using vl::test::FakeBin;
using vl::test::LoopDevice;
using vl::test::ScopedEnv;
using vl::test::TempDir;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t k_image_size = 64ull << 20;

// What the real sgdisk reports about `dev` ("-p" or "-i N").
std::string sgdisk_report(const std::string& sgdisk, const Argv& query, const std::string& dev) {
    Argv argv{sgdisk};
    argv.insert(argv.end(), query.begin(), query.end());
    argv.push_back(dev);
    auto r = vl::test::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

void expect_contains(const std::string& haystack, const std::string& needle) {
    EXPECT_NE(haystack.find(needle), std::string::npos) << "missing: " << needle << "\nin:\n"
                                                        << haystack;
}

TEST(PartitionLoop, RealSgdiskLaysOutFullAndCryptOnlyDisks) {
    std::string sgdisk = vl::test::system_program("sgdisk");
    if (sgdisk.empty()) {
        GTEST_SKIP() << "sgdisk is not installed";
    }
    TempDir tmp;
    std::string why;
    auto boot = LoopDevice::scratch(tmp / "boot.img", k_image_size, why);
    if (!boot) {
        GTEST_SKIP() << why;
    }
    auto aux = LoopDevice::scratch(tmp / "aux.img", k_image_size, why);
    if (!aux) {
        GTEST_SKIP() << why;
    }
    // An earlier table, to show the zap clears it.
    vl::test::run({sgdisk, "--new=1:0:+4M", "--change-name=1:old", boot->node()});

    FakeBin bin(tmp / "bin");
    for (const char* p : {"mdadm", "wipefs", "mkfs.vfat"}) {
        bin.add(p);
    }
    fs::create_symlink(sgdisk, bin.dir() / "sgdisk");
    ScopedEnv path("PATH", bin.path_only());

    auto serial_of = [&](const std::string& dev) -> vl::Result<std::string> {
        return dev == boot->node() ? "LOOP_BOOT.01" : "LOOP_AUX.02";
    };
    // The loop devices are real and free: the in-use check reads this host,
    // and holds them while the tables are written. The wait for the new
    // nodes is recorded: a kernel without partition tables shows none.
    vl::disk::UsageProbe host;
    std::vector<Argv> awaited;
    host.await_nodes = [&](const Argv& nodes, const vl::disk::UsageProbe&) -> vl::Result<void> {
        awaited.push_back(nodes);
        return {};
    };
    auto plan = vl::prepare::plan_partitions({boot->node(), aux->node()}, {"LOOP_BOOT.01"},
                                             "vl-loop-test", "+8M", serial_of, host);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    auto o = vl::prepare::partition_disks(*plan, vl::process::system_runner(), host);
    ASSERT_TRUE(o.has_value()) << o.error().message();

    EXPECT_EQ(o->esp_members, (Argv{boot->node() + "p2"}));
    EXPECT_EQ(awaited,
              (std::vector<Argv>{{boot->node() + "p2", boot->node() + "p3", aux->node() + "p1"}}));
    // The holds are gone: the disks can be claimed again.
    for (const auto* loop : {&*boot, &*aux}) {
        auto again = vl::disk::claim_disk(loop->node());
        ASSERT_TRUE(again.has_value()) << again.error().message();
        EXPECT_EQ(again->state, vl::disk::ClaimState::Held);
    }
    EXPECT_EQ(o->crypt_members, (Argv{boot->node() + "p3", aux->node() + "p1"}));
    // The array steps reached the fakes only, with the loop partition names.
    auto calls = bin.calls();
    ASSERT_EQ(calls.size(), 4u); // no array held the new partitions: none to stop
    EXPECT_EQ(calls[2],
              (Argv{"mdadm", "--create", "/dev/md/vl-loop-test", "--level=1", "--metadata=0.90",
                    "--raid-devices=1", "--force", "--run", boot->node() + "p2"}));

    auto table = sgdisk_report(sgdisk, {"-p"}, boot->node());
    expect_contains(table, "  1            2048            4095   1024.0 KiB  EF02  bios-boot\n");
    expect_contains(table,
                    "  2            4096           20479   8.0 MiB     EF00  esp-LOOP-BOOT-01\n");
    expect_contains(table, "8309  crypt-LOOP-BOOT-01\n");
    EXPECT_EQ(table.find("  old\n"), std::string::npos);

    auto bios = sgdisk_report(sgdisk, {"-i", "1"}, boot->node());
    expect_contains(bios, "(BIOS boot partition)");
    expect_contains(bios, "First sector: 2048 (at 1024.0 KiB)");
    expect_contains(bios, "Partition size: 2048 sectors (1024.0 KiB)");
    expect_contains(bios, "Partition name: 'bios-boot'");
    auto esp = sgdisk_report(sgdisk, {"-i", "2"}, boot->node());
    expect_contains(esp, "(EFI system partition)");
    expect_contains(esp, "Partition size: 16384 sectors (8.0 MiB)");
    expect_contains(esp, "Partition name: 'esp-LOOP-BOOT-01'");
    auto crypt = sgdisk_report(sgdisk, {"-i", "3"}, boot->node());
    expect_contains(crypt, "(Linux LUKS)");
    expect_contains(crypt, "First sector: 20480 (at 10.0 MiB)");
    expect_contains(crypt, "Partition name: 'crypt-LOOP-BOOT-01'");

    auto aux_table = sgdisk_report(sgdisk, {"-p"}, aux->node());
    expect_contains(aux_table,
                    "  1            2048          131038   63.0 MiB    8309  crypt-LOOP-AUX-02\n");
    EXPECT_EQ(aux_table.find("\n   2 "), std::string::npos);
    expect_contains(sgdisk_report(sgdisk, {"-i", "1"}, aux->node()), "(Linux LUKS)");
}

} // namespace
