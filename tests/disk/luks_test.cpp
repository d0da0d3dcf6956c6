/*
 * Checks LUKS header detection and reporting at three depths. sniff_bytes and sniff_version only
 * compare the first eight bytes with the LUKS magic and a 16-bit big-endian version. probe_full
 * goes on to the cryptsetup library for the uuid, cipher and occupied key slots. scan_luks_in
 * walks a block directory, maps each whole disk and partition name to a node of the same name in a
 * device directory, and lists those that carry LUKS. Synthetic headers cover refusal paths, and
 * real headers made by the cryptsetup command line are compared with what luksDump and luksUUID
 * report, skipping when the tool or root access is missing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "disk/luks.hpp"
#include "disk/luks_testing.hpp"
#include "support/loopdev.hpp"
#include "support/support.hpp"

namespace vl::disk {
namespace {

namespace fs = std::filesystem;
using vl::test::LoopDevice;
using vl::test::RunResult;
using vl::test::TempDir;
using vl::test::write_file;

// The six-byte LUKS signature; the headers below append a two-byte version after it.
const std::string k_magic = "LUKS\xba\xbe";

// Eight bytes are needed: the magic plus a big-endian version. 1 and 2 name the versions, and any
// other value is still LUKS but Unknown. Shorter input, a different magic or all zeros give no
// version at all.
TEST(LuksSniff, Bytes) {
    struct Case {
        std::string head;
        std::optional<crypt::LuksVersion> expected;
    };
    const Case cases[] = {
        {k_magic + std::string("\x00\x01", 2), crypt::LuksVersion::Luks1},
        {k_magic + std::string("\x00\x02", 2) + "rest", crypt::LuksVersion::Luks2},
        {k_magic + std::string("\x00\x03", 2), crypt::LuksVersion::Unknown}, // still LUKS
        {k_magic + std::string("\x01\x00", 2), crypt::LuksVersion::Unknown}, // big-endian: 256
        {k_magic + std::string("\x00", 1), std::nullopt},                    // 7 bytes
        {"", std::nullopt},
        {"LUKS\xba\xbf\x00\x01", std::nullopt}, // magic differs
        {"SKUL\xba\xbe\x00\x02", std::nullopt}, // LUKS2 secondary header magic
        {std::string(8, '\0'), std::nullopt},
    };
    for (const auto& c : cases) {
        // The failure message prints only the length, since the bytes themselves are not
        // printable.
        EXPECT_EQ(sniff_bytes(c.head), c.expected) << c.head.size();
    }
}

// A header with version 3 is still reported by sniff_version. Files that are too short, empty or
// plain give an empty result rather than an error, from both sniff_version and probe_full.
TEST(LuksSniff, Files) {
    TempDir t;
    write_file(t / "v3", k_magic + std::string("\x00\x03", 2) + std::string(4096, '\0'));
    write_file(t / "short", "LUKS\xba");
    write_file(t / "empty", "");
    write_file(t / "plain", std::string(4096, 'x'));

    auto v3 = sniff_version((t / "v3").string());
    ASSERT_TRUE(v3);
    EXPECT_EQ(*v3, crypt::LuksVersion::Unknown);
    for (const char* name : {"short", "empty", "plain"}) {
        auto r = sniff_version((t / name).string());
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(*r, std::nullopt) << name;
        auto p = probe_full((t / name).string());
        ASSERT_TRUE(p) << name;
        EXPECT_EQ(*p, std::nullopt) << name;
    }
    // Only failing to open the file is an error.
    auto missing = sniff_version((t / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
    EXPECT_EQ(missing.error().message(), "io: No such file or directory (os error 2)");
    auto dir = probe_full(t.path().string()); // a directory cannot be read
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), ErrorKind::Io);
}

// sniff_version accepts the unknown version, so probe_full hands the file to the library, and the
// library's refusal becomes a Cryptsetup error. Only the message prefix is checked.
TEST(LuksProbe, UnknownVersionGoesToTheLibraryAndFails) {
    TempDir t;
    write_file(t / "v3", k_magic + std::string("\x00\x03", 2) + std::string(1 << 20, '\0'));
    auto p = probe_full((t / "v3").string());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), ErrorKind::Cryptsetup);
    EXPECT_TRUE(p.error().message().starts_with("cryptsetup operation failed: IO error occurred: "))
        << p.error().message();
}

// Empty optionals and an empty slot list are left out of the JSON, and the members keep the order
// device, version, uuid, cipher, occupied_slots. The text form prints uuid=? for a missing uuid,
// omits the cipher, and shows slots as a bracketed, comma-separated list.
TEST(LuksRecord, JsonLeavesOutAbsentMembers) {
    LuksInfo bare{.device = "/dev/sda2",
                  .version = crypt::LuksVersion::Unknown,
                  .uuid = {},
                  .cipher = {},
                  .occupied_slots = {},
                  .error = {}};
    EXPECT_EQ(to_json(bare).dump(), R"({"device":"/dev/sda2","version":"Unknown"})");
    EXPECT_EQ(render_text(bare), "/dev/sda2 Unknown uuid=? slots=[]");
    LuksInfo full{.device = "/dev/nvme0n1p3",
                  .version = crypt::LuksVersion::Luks2,
                  .uuid = "0b6c3f7e-2d4a-4c1b-9f3e-5a6b7c8d9e0f",
                  .cipher = "aes",
                  .occupied_slots = {0, 2},
                  .error = {}};
    EXPECT_EQ(
        to_json(full).dump(),
        R"({"device":"/dev/nvme0n1p3","version":"Luks2","uuid":"0b6c3f7e-2d4a-4c1b-9f3e-5a6b7c8d9e0f","cipher":"aes","occupied_slots":[0,2]})");
    EXPECT_EQ(render_text(full),
              "/dev/nvme0n1p3 Luks2 uuid=0b6c3f7e-2d4a-4c1b-9f3e-5a6b7c8d9e0f slots=[0, 2]");
    // A slot list alone is enough to add occupied_slots; 7 is the highest LUKS1 slot.
    LuksInfo slots_only{.device = "/dev/x",
                        .version = crypt::LuksVersion::Luks1,
                        .uuid = {},
                        .cipher = {},
                        .occupied_slots = {7},
                        .error = {}};
    EXPECT_EQ(to_json(slots_only).dump(),
              R"({"device":"/dev/x","version":"Luks1","occupied_slots":[7]})");
}

// When error is set, the text form replaces uuid and slots with "unreadable: " and the message,
// and the JSON adds an error member.
TEST(LuksRecord, HeaderThatCouldNotBeLoaded) {
    LuksInfo unreadable{.device = "/dev/sdb",
                        .version = crypt::LuksVersion::Unknown,
                        .uuid = {},
                        .cipher = {},
                        .occupied_slots = {},
                        .error = "Unsupported LUKS version 3."};
    EXPECT_EQ(to_json(unreadable).dump(),
              R"({"device":"/dev/sdb","version":"Unknown","error":"Unsupported LUKS version 3."})");
    EXPECT_EQ(render_text(unreadable), "/dev/sdb Unknown unreadable: Unsupported LUKS version 3.");
}

// A LUKS1 header whose hash field holds `hash` and is otherwise empty.
std::string luks1_header_with_hash(const std::string& hash) {
    // Starts with version 1 after the magic, followed by 1 MiB of zeros. The writes at offsets 8,
    // 40 and 72 fill the cipher name, cipher mode and hash fields of the LUKS1 header layout. The
    // key slot area stays zero, so slot 0 is invalid, and the hash must fit the 32-byte field.
    std::string h = k_magic + std::string("\x00\x01", 2) + std::string(1 << 20, '\0');
    h.replace(8, 3, "aes");
    h.replace(40, 11, "xts-plain64");
    h.replace(72, hash.size(), hash);
    return h;
}

// Devices with a LUKS signature whose header the library refuses are listed
// with the library's reason (made printable), not left out.
TEST(LuksScan, HeadersTheLibraryRefusesAreReportedWithTheReason) {
    // Each case has a block directory entry and a device node of the same name. scan_luks_in must
    // report all three refused headers with a reason while still leaving out vlplain.
    TempDir t;
    fs::create_directories(t / "dev");
    struct Case {
        std::string name, content;
        crypt::LuksVersion version;
        std::string error;
    };
    // The expected reasons cover three cases: version 3 refused, a non-printable byte replaced by
    // U+FFFD, and, for the zeroed LUKS2 header, a failure code rendered as io-style text with
    // errno 22.
    const Case cases[] = {
        {"vlv3", k_magic + std::string("\x00\x03", 2) + std::string(1 << 20, '\0'),
         crypt::LuksVersion::Unknown, "Unsupported LUKS version 3."},
        // Bytes of a damaged header reach the message: an escape sequence stays inert.
        {"vlesc", luks1_header_with_hash("sha\x1b[31m"), crypt::LuksVersion::Luks1,
         "Requested LUKS hash sha\uFFFD[31m is not supported. LUKS keyslot 0 is invalid."},
        // The library explains nothing here: its failure code is the reason.
        {"vlv2", k_magic + std::string("\x00\x02", 2) + std::string(1 << 20, '\0'),
         crypt::LuksVersion::Luks2, "IO error occurred: Invalid argument (os error 22)"},
    };
    for (const auto& c : cases) {
        fs::create_directories(t / "block" / c.name);
        write_file(t / "dev" / c.name, c.content);
    }
    fs::create_directories(t / "block/vlplain");
    write_file(t / "dev/vlplain", std::string(4096, 'x')); // not LUKS: left out
    // The first argument is the block directory to walk, and the second is the directory holding
    // the device nodes.
    auto r = scan_luks_in((t / "block").string(), (t / "dev").string());
    ASSERT_TRUE(r) << r.error().message();
    // vlplain is not LUKS, so the result holds exactly one entry per case.
    ASSERT_EQ(r->size(), std::size(cases));
    // Results are looked up by device path, so this test does not depend on their order.
    for (const auto& c : cases) {
        const std::string device = (t / "dev" / c.name).string();
        auto found = std::find_if(r->begin(), r->end(),
                                  [&](const LuksInfo& i) { return i.device == device; });
        ASSERT_NE(found, r->end()) << c.name;
        EXPECT_EQ(found->version, c.version) << c.name;
        EXPECT_EQ(found->error, c.error) << c.name;
        // A refused header yields no uuid and no slots, only a version and an error.
        EXPECT_EQ(found->uuid, std::nullopt);
        EXPECT_TRUE(found->occupied_slots.empty());
    }
}

// Unlike SysSource's listing in discovery, a missing block directory here is an empty result, not
// an Io error.
TEST(LuksScan, MissingBlockDirectoryIsEmpty) {
    TempDir t;
    auto r = scan_luks_in((t / "none").string(), (t / "dev").string());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

// --- Real headers made by cryptsetup ---------------------------------------

// Runs cryptsetup; nothing when it is not installed.
std::optional<RunResult> cryptsetup(std::vector<std::string> args) {
    // The program name goes first, so the call sites pass only cryptsetup's own arguments.
    args.insert(args.begin(), "cryptsetup");
    RunResult r = vl::test::run(args);
    // 127 is the shell's status for a command that cannot be found. Any other status, failing or
    // not, is returned to the caller.
    if (r.status == 127) {
        return std::nullopt;
    }
    return r;
}

// Batch mode skips the confirmation prompt, and a fixed 1000 PBKDF2 iterations keeps key
// derivation cheap, so each format and key change stays fast.
const std::vector<std::string> k_fast = {"--batch-mode", "--pbkdf", "pbkdf2",
                                         "--pbkdf-force-iterations", "1000"};

// A LUKS header of `type` in a sparse file, with key slot 0 opened by `key`.
class LuksFile {
  public:
    // Writes a key file named after the header, makes a 32 MiB (32 << 20) sparse file and formats
    // it with that key in slot 0. Failure is stored in m_error rather than asserted, so callers
    // must check error() before use; MAKE_LUKS does this and skips the test.
    LuksFile(const TempDir& t, const std::string& name, const std::string& type) {
        m_path = t / name;
        m_key = t / (name + ".key");
        write_file(m_key, "vl-test-key-" + name);
        write_file(m_path, "");
        fs::resize_file(m_path, 32 << 20);
        std::vector<std::string> args = {"luksFormat", "--type", type};
        args.insert(args.end(), k_fast.begin(), k_fast.end());
        args.insert(args.end(), {"--key-file", m_key.string(), m_path.string()});
        auto r = cryptsetup(args);
        if (!r) {
            m_error = "cryptsetup is not installed";
        } else if (r->status != 0) {
            m_error = "luksFormat failed: " + r->err;
        }
    }
    // Adds a key in the next free slot.
    void add_key(const std::string& text) {
        // Each new key gets its own file beside the first, and the first key file authorizes
        // adding it.
        fs::path extra = m_key.string() + "." + text;
        write_file(extra, text);
        std::vector<std::string> args = {"luksAddKey"};
        args.insert(args.end(), k_fast.begin(), k_fast.end());
        args.insert(args.end(), {"--key-file", m_key.string(), m_path.string(), extra.string()});
        auto r = cryptsetup(args);
        ASSERT_TRUE(r && r->status == 0) << (r ? r->err : "");
    }
    // Authenticates with the first key file. HeaderWithoutActiveSlot uses this to remove slot 0,
    // the slot of that very key.
    void kill_slot(int slot) {
        auto r = cryptsetup({"luksKillSlot", "--batch-mode", "--key-file", m_key.string(),
                             m_path.string(), std::to_string(slot)});
        ASSERT_TRUE(r && r->status == 0) << (r ? r->err : "");
    }
    const fs::path& path() const { return m_path; }
    const std::string& error() const { return m_error; }

    // The peer's view of the header.
    std::string uuid() const { return trim(cryptsetup({"luksUUID", m_path.string()})->out); }
    std::string dump() const { return cryptsetup({"luksDump", m_path.string()})->out; }

  private:
    // Only trailing newlines and spaces are removed, which is enough for luksUUID's single-line
    // output.
    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
            s.pop_back();
        }
        return s;
    }
    fs::path m_path;
    fs::path m_key;
    std::string m_error;
};

// What luksDump says: version, cipher name without mode, active slots.
struct Dumped {
    // Stays 0 when no Version line is found.
    int version = 0;
    // Holds the cipher name alone, such as aes, which is the form expect_matches_peer compares
    // against probe_full.
    std::string cipher;
    // Enabled slots, in the order luksDump lists them.
    std::vector<int> slots;
};

// Reads luksDump output line by line. LUKS1 prints "Key Slot N: ENABLED" lines and a "Cipher
// name:" line. LUKS2 prints indented "N: luks2" entries under a "Keyslots:" heading, and only its
// first indented cipher line is taken, cut at the first '-', so aes-xts-plain64 becomes aes.
Dumped parse_dump(const std::string& dump) {
    Dumped d;
    std::smatch m;
    std::istringstream in(dump);
    std::string line;
    bool in_keyslots = false;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, std::regex(R"(Version:\s+(\d+))"))) {
            d.version = std::stoi(m[1]);
        } else if (std::regex_match(line, m, std::regex(R"(Cipher name:\s+(\S+))"))) {
            d.cipher = m[1]; // LUKS1
        } else if (std::regex_match(line, m, std::regex(R"(\s+cipher:\s+([^-\s]+).*)")) &&
                   d.cipher.empty()) {
            d.cipher = m[1]; // LUKS2: first data segment, mode cut off
        } else if (std::regex_match(line, m, std::regex(R"(Key Slot (\d): ENABLED)"))) {
            d.slots.push_back(std::stoi(m[1]));
        } else if (line == "Keyslots:") {
            in_keyslots = true;
        } else if (in_keyslots && std::regex_match(line, m, std::regex(R"(\s+(\d+): luks2)"))) {
            d.slots.push_back(std::stoi(m[1]));
        } else if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            in_keyslots = false;
        }
    }
    return d;
}

// This is a macro rather than a function because GTEST_SKIP returns from the function it is
// written in, and only a return from the test body skips the test. The LuksFile is declared in the
// caller's scope, so it outlives the check.
#define MAKE_LUKS(var, t, name, type)                                                              \
    LuksFile var(t, name, type);                                                                   \
    if (!var.error().empty()) {                                                                    \
        GTEST_SKIP() << var.error();                                                               \
    }

// Compares probe_full's record with cryptsetup's own reading of the same header: version, uuid,
// cipher name and the list of occupied slots.
void expect_matches_peer(const LuksInfo& info, const LuksFile& f, crypt::LuksVersion version) {
    Dumped peer = parse_dump(f.dump());
    EXPECT_EQ(info.version, version);
    EXPECT_EQ(peer.version, version == crypt::LuksVersion::Luks1 ? 1 : 2);
    ASSERT_TRUE(info.uuid);
    EXPECT_EQ(*info.uuid, f.uuid());
    ASSERT_TRUE(info.cipher);
    EXPECT_EQ(*info.cipher, peer.cipher);
    EXPECT_EQ(info.occupied_slots, peer.slots);
}

// A fresh format fills slot 0 alone.
TEST(LuksProbe, Luks1File) {
    TempDir t;
    MAKE_LUKS(f, t, "l1", "luks1");
    auto p = probe_full(f.path().string());
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(*p);
    EXPECT_EQ((*p)->device, f.path().string());
    EXPECT_EQ((*p)->occupied_slots, (std::vector<int>{0}));
    expect_matches_peer(**p, f, crypt::LuksVersion::Luks1);
}

// The two new keys land in slots 1 and 2. Killing slot 1 leaves a gap that is reported as is, so
// the result is 0 and 2 rather than renumbered slots.
TEST(LuksProbe, Luks2FileSlotsAfterAddAndKill) {
    TempDir t;
    MAKE_LUKS(f, t, "l2", "luks2");
    f.add_key("one");
    f.add_key("two");
    f.kill_slot(1);
    auto p = probe_full(f.path().string());
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_TRUE(*p);
    EXPECT_EQ((*p)->occupied_slots, (std::vector<int>{0, 2}));
    expect_matches_peer(**p, f, crypt::LuksVersion::Luks2);
}

// With no active slot the list is empty and the JSON leaves occupied_slots out, but the uuid is
// still read from the header.
TEST(LuksProbe, HeaderWithoutActiveSlot) {
    TempDir t;
    MAKE_LUKS(f, t, "l2", "luks2");
    f.kill_slot(0);
    auto p = probe_full(f.path().string());
    ASSERT_TRUE(p && *p);
    EXPECT_TRUE((*p)->occupied_slots.empty());
    Json j = to_json(**p);
    EXPECT_FALSE(j.contains("occupied_slots"));
    EXPECT_EQ(j["uuid"], f.uuid());
}

// Probing must only read, so the header file's bytes are compared before and after.
TEST(LuksProbe, ProbingLeavesTheHeaderUntouched) {
    TempDir t;
    MAKE_LUKS(f, t, "l1", "luks1");
    std::string before = vl::test::read_file(f.path());
    ASSERT_TRUE(probe_full(f.path().string()));
    EXPECT_EQ(vl::test::read_file(f.path()), before);
}

// vlx is a whole disk whose subdirectories vlx1 and vlx2 are partitions, while holders is a
// subdirectory without a device node. Zero-filled nodes are not LUKS, so only vlx2 and vly are
// reported. Order is not checked here.
TEST(LuksScan, DisksBeforeTheirPartitions) {
    TempDir t;
    MAKE_LUKS(l1, t, "hdr1", "luks1");
    MAKE_LUKS(l2, t, "hdr2", "luks2");
    // A fake block directory: vlx holds vlx1 (plain), vlx2 (LUKS2); vly is LUKS1 itself.
    fs::create_directories(t / "block/vlx/vlx1");
    fs::create_directories(t / "block/vlx/vlx2");
    fs::create_directories(t / "block/vlx/holders");
    fs::create_directories(t / "block/vly");
    fs::create_directories(t / "dev");
    write_file(t / "dev/vlx", std::string(4096, '\0'));
    write_file(t / "dev/vlx1", std::string(4096, '\0'));
    fs::copy_file(l2.path(), t / "dev/vlx2");
    fs::copy_file(l1.path(), t / "dev/vly");
    write_file(t / "block/vlz", ""); // no device node: left out
    auto r = scan_luks_in((t / "block").string(), (t / "dev").string());
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    for (const auto& info : *r) {
        if (info.device == (t / "dev/vlx2").string()) {
            EXPECT_EQ(info.version, crypt::LuksVersion::Luks2);
            EXPECT_EQ(info.uuid, l2.uuid());
        } else {
            EXPECT_EQ(info.device, (t / "dev/vly").string());
            EXPECT_EQ(info.version, crypt::LuksVersion::Luks1);
            EXPECT_EQ(info.uuid, l1.uuid());
        }
    }
}

// The same LUKS1 header is copied to the disk and to its partition, so both are reported, and the
// disk must come first.
TEST(LuksScan, WholeDiskComesBeforeItsPartitions) {
    TempDir t;
    MAKE_LUKS(l1, t, "hdr1", "luks1");
    fs::create_directories(t / "block/vlx/vlx1");
    fs::create_directories(t / "dev");
    fs::copy_file(l1.path(), t / "dev/vlx");
    fs::copy_file(l1.path(), t / "dev/vlx1");
    auto r = scan_luks_in((t / "block").string(), (t / "dev").string());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].device, (t / "dev/vlx").string());
    EXPECT_EQ((*r)[1].device, (t / "dev/vlx1").string());
}

// Attaches both headers to loop devices, probes the nodes directly, then runs scan_luks without
// directory arguments. Only the two loop nodes are checked among whatever the scan finds. l2 has
// slots 0 and 1 after its one added key.
TEST(LuksLoop, ProbeAndScanAttachedHeaders) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "attaching loop devices needs root";
    }
    TempDir t;
    MAKE_LUKS(l1, t, "l1", "luks1");
    MAKE_LUKS(l2, t, "l2", "luks2");
    l2.add_key("one");
    auto loop1 = LoopDevice::attach(l1.path());
    if (!loop1) {
        GTEST_SKIP() << "losetup could not attach a loop device";
    }
    auto loop2 = LoopDevice::attach(l2.path());
    ASSERT_TRUE(loop2);

    auto p1 = probe_full(loop1->node());
    // The message tells a non-LUKS result apart from a probe error.
    ASSERT_TRUE(p1 && *p1) << (p1 ? "not LUKS" : p1.error().message());
    EXPECT_EQ((*p1)->device, loop1->node());
    expect_matches_peer(**p1, l1, crypt::LuksVersion::Luks1);
    auto p2 = probe_full(loop2->node());
    ASSERT_TRUE(p2 && *p2);
    EXPECT_EQ((*p2)->occupied_slots, (std::vector<int>{0, 1}));
    expect_matches_peer(**p2, l2, crypt::LuksVersion::Luks2);

    auto found = scan_luks();
    ASSERT_TRUE(found) << found.error().message();
    int seen = 0;
    for (const auto& info : *found) {
        if (info.device == loop1->node()) {
            EXPECT_EQ(info.uuid, l1.uuid());
            ++seen;
        } else if (info.device == loop2->node()) {
            EXPECT_EQ(info.uuid, l2.uuid());
            ++seen;
        }
    }
    // Two matches are expected, one for each loop node.
    EXPECT_EQ(seen, 2);
}

} // namespace
} // namespace vl::disk
