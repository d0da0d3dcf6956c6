/*
 * Exercises the disk commands by running the built program and checking its output against what
 * the host's sysfs and lsblk report. It also feeds hand-built Disk and LuksInfo values to the text
 * formatter, and scans LUKS headers that the tests attach as loop devices. discovered() gives the
 * JSON discover result, which the serial, text-layout and key-count tests use as their reference,
 * and peer_serials() gives the host values a reported serial must match. LuksLoops builds headers
 * in files with make(); its tests attach them and pick each device's entry out of the scan with
 * element_for(). Where the machine lacks a disk, a resolvable serial, root, cryptsetup or a loop
 * device, the test skips instead of failing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/disk.hpp"
#include "support/loopdev.hpp"
#include "support/support.hpp"

namespace vl::test {
namespace {

using nlohmann::ordered_json;

// Strips trailing newlines, spaces and tabs, then leading spaces and tabs only, so sysfs and
// command output compare equal to bare values; for example " S3Z \n" becomes "S3Z".
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
        s.pop_back();
    }
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
        ++i;
    }
    return s.substr(i);
}

// What the host's own tools say the serial of `name` is (either may be empty).
std::vector<std::string> peer_serials(const std::string& name) {
    // Holds zero, one or two candidates: a missing sysfs serial file adds nothing, and lsblk's
    // answer is added only when it exits 0. A reported serial passes if it equals any entry.
    std::vector<std::string> peers;
    std::error_code ec;
    if (fs::exists("/sys/block/" + name + "/serial", ec)) {
        peers.push_back(trimmed(read_file("/sys/block/" + name + "/serial")));
    }
    // -d lists the device alone without partitions, -n drops the header, -o SERIAL prints just
    // that column.
    RunResult r = run({"lsblk", "-dno", "SERIAL", "/dev/" + name});
    if (r.status == 0) {
        peers.push_back(trimmed(r.out));
    }
    return peers;
}

// The disks discover reports, as JSON.
ordered_json discovered() {
    // Stderr must be empty and the exit status 0. Anything logged lands on stdout ahead of the
    // array.
    RunResult r = run_cli({"--json", "disk", "discover"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Warnings go to the log on stdout before the document.
    auto start = r.out.find("\n[");
    // Output that already starts with '[' is taken whole; otherwise the text after the first
    // newline that precedes a '[' is parsed. If no such newline exists, find gives npos, npos + 1
    // wraps to 0, and the whole output is parsed.
    std::string doc = r.out.starts_with("[") ? r.out : r.out.substr(start + 1);
    return ordered_json::parse(doc);
}

TEST(DiskCli, DiscoverSerialsAgreeWithTheHost) {
    ordered_json disks = discovered();
    ASSERT_TRUE(disks.is_array());
    // An empty array means discover found nothing it could report, which is not a failure here.
    if (disks.empty()) {
        GTEST_SKIP() << "no disk with a resolvable serial on this machine";
    }
    for (const auto& d : disks) {
        std::string name = d["name"];
        // Exactly eight keys; InfoOnRealDisk checks the same eight names and their order.
        ASSERT_EQ(d.size(), 8u) << name;
        EXPECT_EQ(d["path"], "/dev/" + name);
        EXPECT_GT(d["size_bytes"].get<std::uint64_t>(), 0u);
        std::string serial = d["serial"]["value"];
        auto peers = peer_serials(name);
        EXPECT_NE(std::find(peers.begin(), peers.end(), serial), peers.end())
            << name << " serial " << serial << " agrees with no peer";
    }
}

// Rebuilds the expected text from the JSON of the same machine: path left in 14, serial left in
// 22, size right in 8 with one decimal, "GiB" and two spaces, bus left in 10, then manufacturer
// and model. Logging is switched off so stdout holds only the disk lines.
TEST(DiskCli, DiscoverTextHasOneLinePerDisk) {
    ordered_json disks = discovered();
    RunOptions quiet;
    quiet.env = {{"VORLUNE_LOG", "off"}};
    RunResult r = run_cli({"disk", "discover"}, quiet);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expected;
    for (const auto& d : disks) {
        // Bytes over 2^30; for example 2^31 bytes prints as "2.0".
        double gib = static_cast<double>(d["size_bytes"].get<std::uint64_t>()) / (1ULL << 30);
        expected +=
            fmt::format("{:<14} {:<22} {:>8.1f} GiB  {:<10} {} {}\n", d["path"].get<std::string>(),
                        d["serial"]["value"].get<std::string>(), gib, d["bus"].get<std::string>(),
                        d["manufacturer"].get<std::string>(), d["model"].get<std::string>());
    }
    EXPECT_EQ(r.out, expected);
}

TEST(DiskCli, InfoOnRealDisk) {
    std::string name;
    // Takes the first of these names that exists under /sys/block.
    for (const char* candidate : {"vda", "sda", "nvme0n1", "vdb"}) {
        if (fs::exists(std::string("/sys/block/") + candidate)) {
            name = candidate;
            break;
        }
    }
    if (name.empty()) {
        GTEST_SKIP() << "none of vda, sda, nvme0n1, vdb on this machine";
    }
    RunResult json = run_cli({"--json", "disk", "info", "/dev/" + name});
    // Exit 1 with this message is the program refusing a disk whose serial it cannot resolve, so
    // the check cannot go on here.
    if (json.status == 1 && json.err.find("serial number not resolvable") != std::string::npos) {
        GTEST_SKIP() << name << " has no resolvable serial here";
    }
    ASSERT_EQ(json.status, 0) << json.err;
    ordered_json d = ordered_json::parse(json.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : d.items()) {
        keys.push_back(k);
    }
    // ordered_json keeps the order of keys as printed, so this also checks the key order.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "path", "bus", "size_bytes", "rotational",
                                              "manufacturer", "model", "serial"}));
    auto peers = peer_serials(name);
    EXPECT_NE(std::find(peers.begin(), peers.end(), d["serial"]["value"]), peers.end());
    // The sysfs size file counts 512-byte sectors, hence the multiply.
    std::uint64_t sectors = std::stoull(read_file("/sys/block/" + name + "/size"));
    EXPECT_EQ(d["size_bytes"], sectors * 512);

    // The bare name and the path give the same output, text and JSON.
    EXPECT_EQ(run_cli({"--json", "disk", "info", name}).out, json.out);
    RunResult text = run_cli({"disk", "info", "/dev/" + name});
    ASSERT_EQ(text.status, 0);
    EXPECT_EQ(run_cli({"disk", "info", name}).out, text.out);
    EXPECT_TRUE(text.out.starts_with("/dev/" + name + " ")) << text.out;
    EXPECT_NE(text.out.find(" GiB  "), std::string::npos);
}

// Each failure prints one prefixed line on stderr, exits 1 and leaves stdout empty, whether the
// argument is a path, a bare name or given with --json.
TEST(DiskCli, InfoErrors) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        // nothing of that name, neither as given nor under /dev
        {{"disk", "info", "/dev/vl-no-such-disk"},
         1,
         "vorlune-install: device not found: /dev/vl-no-such-disk\n"},
        {{"disk", "info", "/"}, 1, "vorlune-install: invalid device path: /\n"},
        {{"disk", "info", "/dev/.."}, 1, "vorlune-install: invalid device path: /dev/..\n"},
        {{"--json", "disk", "info", "vl-no-such-disk"},
         1,
         "vorlune-install: device not found: vl-no-such-disk\n"},
        // a device that is there but is no whole disk
        {{"disk", "info", "/dev/null"},
         1,
         "vorlune-install: /dev/null is not a whole disk (/sys/block/null does not exist)\n"},
        {{"disk", "info", "null"},
         1,
         "vorlune-install: null is not a whole disk (/sys/block/null does not exist)\n"},
    };
    for (const auto& c : cases) {
        RunResult r = run_cli(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
    }
    // A missing DEV argument is a parser usage error, exit 2, with a message mentioning the
    // device.
    RunResult missing = run_cli({"disk", "info"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("device"), std::string::npos) << missing.err;
}

// Models, serials and library messages come from the devices: a model that
// clears the screen and sets the window title is shown escaped, in the
// columns it would have had; JSON keeps the text as it is.
TEST(DiskCli, TextLinesShowDeviceTextEscaped) {
    disk::Disk d;
    d.name = "sda";
    d.path = "/dev/sda";
    d.bus = disk::Bus::Sata;
    // 2^31 bytes, shown as 2.0 GiB.
    d.size_bytes = 1ULL << 31;
    d.manufacturer = "Samsung";
    d.model = "SSD\x1b[2J\x1b]0;owned\x07 870\xC2\x9b\xff";
    d.serial.value = "S3Z\x1b[31m";
    EXPECT_EQ(cli::text_line(d), "/dev/sda       S3Z\\x1b[31m" + std::string(17, ' ') +
                                     "2.0 GiB  sata       "
                                     "Samsung SSD\\x1b[2J\\x1b]0;owned\\x07 870\\u{9b}\\xff");
    // JSON carries the raw bytes unchanged; escaping belongs to the text form only.
    EXPECT_EQ(disk::to_json(d)["model"], "SSD\x1b[2J\x1b]0;owned\x07 870\xC2\x9b\xff");

    disk::LuksInfo l;
    l.device = "/dev/sdb\n1";
    l.version = crypt::LuksVersion::Luks2;
    l.error = "bad\x1b[0m header";
    // A newline inside the device name is escaped too, and an unreadable header prints
    // "unreadable:" followed by the escaped error.
    EXPECT_EQ(cli::text_line(l), "/dev/sdb\\x0a1 Luks2 unreadable: bad\\x1b[0m header");
}

// A link to a whole disk (as /dev/disk/by-id/... are) names the disk it
// points to: the loop device this test makes, whose serial no lookup knows.
TEST(DiskCli, InfoFollowsALinkToTheDisk) {
    TempDir tmp;
    std::string why;
    // A 16 MiB image file backs the loop device; when none can be attached, why holds the reason
    // for skipping.
    auto loop = LoopDevice::scratch(tmp / "disk.img", 16ull << 20, why);
    if (!loop) {
        GTEST_SKIP() << why;
    }
    // The link is named like an entry under /dev/disk/by-id.
    fs::create_symlink(loop->node(), tmp / "ata-VL_TEST_DISK");
    RunResult r = run_cli({"disk", "info", (tmp / "ata-VL_TEST_DISK").string()});
    EXPECT_EQ(r.status, 1);
    // The refusal names the loop device the link resolves to, not the link path.
    EXPECT_EQ(r.err, "vorlune-install: serial number not resolvable for " + loop->name() +
                         "; refusing to proceed\n");
    EXPECT_EQ(r.out, "");
}

TEST(DiskCli, Help) {
    RunResult r = run_cli({"disk", "--help"});
    ASSERT_EQ(r.status, 0);
    for (const char* text : {"Enumerate all physical block devices a pool could be built from",
                             "Show serial, manufacturer, model, size, LUKS status for one device",
                             "Scan every block device for LUKS headers"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    }
    RunResult info = run_cli({"disk", "info", "--help"});
    EXPECT_NE(info.out.find("DEV"), std::string::npos) << info.out;
}

// The whole of stdout must parse, so nothing may be logged ahead of the array, even on a machine
// with no LUKS headers.
TEST(DiskCli, ScanLuksJsonIsAnArray) {
    RunResult r = run_cli({"--json", "disk", "scan-luks"});
    ASSERT_EQ(r.status, 0) << r.err;
    ordered_json doc = ordered_json::parse(r.out);
    EXPECT_TRUE(doc.is_array());
    EXPECT_TRUE(r.out.ends_with("\n"));
}

// --- LUKS headers on loop devices the test attaches --------------------------

struct LuksLoops : ::testing::Test {
    // Both checks run before every test in the fixture, so the test bodies can assume root and
    // cryptsetup.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "attaching loop devices needs root";
        }
        if (run({"cryptsetup", "--version"}).status != 0) {
            GTEST_SKIP() << "cryptsetup is not installed";
        }
    }
    // A header of `type` in a file, with `extra` keys added and `killed` slots removed.
    fs::path make(const std::string& name, const std::string& type, int extra,
                  std::vector<int> killed) {
        fs::path file = tmp / name;
        fs::path key = tmp / (name + ".key");
        write_file(key, "k-" + name);
        write_file(file, "");
        // 32 MiB of file for the header to be written into.
        fs::resize_file(file, 32 << 20);
        // PBKDF2 at 1000 iterations keeps each format and key add fast. --batch-mode skips the
        // confirmation prompt, and --key-file avoids asking for a passphrase.
        const std::vector<std::string> fast = {
            "--batch-mode", "--pbkdf",    "pbkdf2",    "--pbkdf-force-iterations",
            "1000",         "--key-file", key.string()};
        // Prepends the program name and records a failed cryptsetup as a test failure without
        // stopping, so the scan assertions still run.
        auto cs = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "cryptsetup");
            RunResult r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
        };
        std::vector<std::string> fmt = {"luksFormat", "--type", type};
        fmt.insert(fmt.end(), fast.begin(), fast.end());
        fmt.push_back(file.string());
        cs(fmt);
        // Each added key takes the next free slot, so two extras on a fresh header fill slots 0, 1
        // and 2.
        for (int i = 0; i < extra; ++i) {
            fs::path more = tmp / (name + ".more" + std::to_string(i));
            write_file(more, "more" + std::to_string(i));
            std::vector<std::string> add = {"luksAddKey"};
            add.insert(add.end(), fast.begin(), fast.end());
            add.insert(add.end(), {file.string(), more.string()});
            cs(add);
        }
        // The first key authorises each kill; killing slot 1 of three leaves slots 0 and 2.
        for (int slot : killed) {
            cs({"luksKillSlot", "--batch-mode", "--key-file", key.string(), file.string(),
                std::to_string(slot)});
        }
        return file;
    }
    // The UUID is read back from the file, so the expected lines need no fixed value.
    std::string uuid(const fs::path& file) {
        return trimmed(run({"cryptsetup", "luksUUID", file.string()}).out);
    }
    TempDir tmp;
};

// The element of a scan document for `device`, or null.
ordered_json element_for(const ordered_json& doc, const std::string& device) {
    // Returns null when no element matches; its dump is then "null", which makes the comparison
    // fail with a readable difference.
    for (const auto& e : doc) {
        if (e["device"] == device) {
            return e;
        }
    }
    return nullptr;
}

TEST_F(LuksLoops, ScanLuksTextAndJson) {
    fs::path h1 = make("one", "luks1", 0, {});
    fs::path h2 = make("two", "luks2", 2, {1});  // slots 0 and 2
    fs::path h3 = make("none", "luks2", 0, {0}); // no active slot
    auto l1 = LoopDevice::attach(h1);
    if (!l1) {
        GTEST_SKIP() << "losetup could not attach a loop device";
    }
    auto l2 = LoopDevice::attach(h2);
    auto l3 = LoopDevice::attach(h3);
    ASSERT_TRUE(l2 && l3);

    RunResult text = run_cli({"disk", "scan-luks"});
    ASSERT_EQ(text.status, 0) << text.err;
    // Each tuple pairs a loop device with its header file and the slot list the text line must
    // show.
    for (const auto& [loop, file, slots] :
         {std::tuple{&*l1, h1, "[0]"}, std::tuple{&*l2, h2, "[0, 2]"},
          std::tuple{&*l3, h3, "[]"}}) {
        // Only h1 was formatted as luks1.
        std::string version = file == h1 ? "Luks1" : "Luks2";
        std::string line =
            loop->node() + " " + version + " uuid=" + uuid(file) + " slots=" + slots + "\n";
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "in\n" << text.out;
    }

    RunResult json = run_cli({"--json", "disk", "scan-luks"});
    ASSERT_EQ(json.status, 0) << json.err;
    ordered_json doc = ordered_json::parse(json.out);
    EXPECT_EQ(element_for(doc, l1->node()).dump(), ordered_json({{"device", l1->node()},
                                                                 {"version", "Luks1"},
                                                                 {"uuid", uuid(h1)},
                                                                 {"cipher", "aes"},
                                                                 {"occupied_slots", {0}}})
                                                       .dump());
    EXPECT_EQ(element_for(doc, l2->node()).dump(), ordered_json({{"device", l2->node()},
                                                                 {"version", "Luks2"},
                                                                 {"uuid", uuid(h2)},
                                                                 {"cipher", "aes"},
                                                                 {"occupied_slots", {0, 2}}})
                                                       .dump());
    // With no active slot, the element has no occupied_slots key at all, while the text line above
    // shows "[]".
    EXPECT_EQ(
        element_for(doc, l3->node()).dump(),
        ordered_json(
            {{"device", l3->node()}, {"version", "Luks2"}, {"uuid", uuid(h3)}, {"cipher", "aes"}})
            .dump());
}

// A header of an unknown version: the library's complaint stays out of the
// output (even coloured), and the device is reported with the reason.
TEST_F(LuksLoops, ScanLuksReportsHeadersTheLibraryRefuses) {
    fs::path v3 = tmp / "v3";
    // Eight header bytes the library rejects for their version, followed by 1 MiB of zeros so the
    // loop device has a size.
    write_file(v3, std::string("LUKS\xba\xbe\x00\x03", 8) + std::string(1 << 20, '\0'));
    auto loop = LoopDevice::attach(v3);
    if (!loop) {
        GTEST_SKIP() << "losetup could not attach a loop device";
    }
    RunOptions colour;
    // Colour is kept so that a coloured library message on either stream would show up in the
    // checks below.
    colour.keep_colour = true;
    RunResult json = run_cli({"--json", "disk", "scan-luks"}, colour);
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.err, "");
    ASSERT_TRUE(json.out.starts_with("[")) << json.out;
    ordered_json doc = ordered_json::parse(json.out);
    EXPECT_EQ(element_for(doc, loop->node()).dump(),
              ordered_json({{"device", loop->node()},
                            {"version", "Unknown"},
                            {"error", "Unsupported LUKS version 3."}})
                  .dump());

    RunResult text = run_cli({"disk", "scan-luks"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    std::string line = loop->node() + " Unknown unreadable: Unsupported LUKS version 3.\n";
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
    // The library's own error never reaches stdout, not even as a log line.
    EXPECT_EQ(text.out.find("ERROR"), std::string::npos) << text.out;

    // With debug logging asked for, the library's words are debug events.
    RunOptions debug;
    // Debug is enabled only for the libcryptsetup log target, and the library's message then
    // appears as a DEBUG line on stdout.
    debug.env["VORLUNE_LOG"] = "libcryptsetup=debug";
    RunResult logged = run_cli({"disk", "scan-luks"}, debug);
    ASSERT_EQ(logged.status, 0) << logged.err;
    EXPECT_NE(logged.out.find("Z DEBUG Unsupported LUKS version 3.\n"), std::string::npos)
        << logged.out;
}

} // namespace
} // namespace vl::test
