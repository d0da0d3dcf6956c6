// The slot tree under hostile or unlucky conditions: links planted at every
// name the installer writes, FIFOs and oversized files where it reads, a
// staging that fails half way over an armed trial, foreign keys that GRUB
// escaped.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "boot/grubenv.hpp"
#include "boot/slots.hpp"
#include "support/slot_fixture.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vl::boot;
using vl::boot::GrubEnv;
using vl::test::Boot;
using vl::test::install_slot;
using vl::test::read_file;
using vl::test::write_file;

constexpr auto A = Slot::A;
constexpr auto B = Slot::B;

// The header is 25 bytes; with the 15-byte line vorlune_slot=A, padding of 1024 - 40 makes a block
// exactly 1024 bytes.
const std::string k_header = "# GRUB Environment Block\n";

// Every temporary below the boot directory, to prove none was left.
std::vector<std::string> temporaries(const Boot& b) {
    std::vector<std::string> found;
    // A recursive_directory_iterator does not follow directory links by default, so the walk stays
    // inside the real boot tree and skips temporaries reachable only through a planted link.
    for (auto& e : fs::recursive_directory_iterator(b.boot)) {
        // Matching on the extension catches every staging temporary, such as vmlinuz.vltmp or
        // vorlune.vltmp, at any depth.
        if (e.path().extension() == ".vltmp") {
            found.push_back(e.path().string());
        }
    }
    return found;
}

// Uses lstat, so a link reports its own mode rather than its target's, and keeps only permission
// and special bits; if lstat fails, the expectation records it and the zeroed stat yields 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// B is both the armed trial and the staging target. Staging fails on the initramfs, and the block
// must lose the trial while B's old kernel, initramfs and version stay as they were.
TEST(SlotSafety, ATrialOfTheTargetIsDisarmedBeforeItsFilesChange) {
    Boot b;
    b.set_env({{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}});
    b.stage_files(A, "a");
    b.stage_files(B, "b");
    write_file(b.boot + "/vorlune/B/version", "old\n");
    // The initramfs cannot be staged: a directory holds its temporary's name.
    write_file(b.boot + "/vorlune/B/initramfs.vltmp/in-the-way", "");
    // The second pass starts from the block the first pass left, already disarmed; even with
    // promote asked for, it must not arm a trial over files that failed to stage.
    for (bool promote : {false, true}) {
        SCOPED_TRACE(promote ? "with promote" : "without promote");
        auto req = b.req(SlotTarget::Inactive, promote);
        req.version_tag = "new";
        auto r = install_slot(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "copy " + b.initramfs + " -> " + b.boot +
                      "/vorlune/B/initramfs.vltmp: Is a directory (os error 21)");
        EXPECT_EQ(b.read_env(), (GrubEnv{{"vorlune_slot", "A"}}))
            << "the next boot tries nothing half-staged";
        EXPECT_EQ(read_file(b.boot + "/vorlune/B/vmlinuz"), "old kernel b");
        EXPECT_EQ(read_file(b.boot + "/vorlune/B/initramfs.img"), "old initramfs b");
        EXPECT_EQ(read_file(b.boot + "/vorlune/B/version"), "old\n");
        // The failure leaves no temporary behind for the slot's other files either.
        EXPECT_FALSE(fs::exists(b.boot + "/vorlune/B/vmlinuz.vltmp"));
        EXPECT_FALSE(fs::exists(b.boot + "/vorlune/B/version.vltmp"));
    }
    // With the obstacle gone, the same request succeeds and promote re-arms B with one try.
    fs::remove_all(b.boot + "/vorlune/B/initramfs.vltmp");
    auto req = b.req(SlotTarget::Inactive, true);
    req.version_tag = "new";
    auto r = install_slot(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(b.read_env(),
              (GrubEnv{{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}}));
    EXPECT_EQ(read_file(b.boot + "/vorlune/B/initramfs.img"), "new initramfs");
    EXPECT_EQ(read_file(b.boot + "/vorlune/B/version"), "new\n");
}

// Each case plants one link where the installer reads or writes, then stages into the inactive
// slot B. A message means the link must be refused; no message means staging must replace the link
// or step around it.
TEST(SlotSafety, NothingIsWrittenThroughALink) {
    struct Case {
        const char* what;
        std::function<void(const Boot&, const fs::path& victim)> plant;
        std::string message; // empty: the staging succeeds around the link
    };
    const Case cases[] = {
        {"slot directory",
         [](const Boot& b, const fs::path& v) {
             // B was created empty just before planting, so remove succeeds and the link takes its
             // name, pointing at the empty directory elsewhere.
             fs::remove(b.boot + "/vorlune/B");
             fs::create_directory_symlink(v.parent_path() / "elsewhere", b.boot + "/vorlune/B");
         },
         "open {boot}/vorlune/B: is a symbolic link — refusing to follow it"},
        {"slot tree",
         [](const Boot& b, const fs::path& v) {
             // The whole tree, with A's staged files, moves under the test directory and is
             // reached only through the link at vorlune.
             fs::rename(b.boot + "/vorlune", v.parent_path() / "tree");
             fs::create_directory_symlink(v.parent_path() / "tree", b.boot + "/vorlune");
         },
         "open {boot}/vorlune: is a symbolic link — refusing to follow it"},
        {"environment block",
         [](const Boot& b, const fs::path& v) {
             // The link target is itself a valid 1024-byte block naming A, so a read through it
             // would succeed; only a refusal of the link produces the expected message.
             write_file(v, k_header + "vorlune_slot=A\n" + std::string(1024 - 40, '#'), 0600);
             fs::remove(b.env());
             fs::create_symlink(v, b.env());
         },
         "read {boot}/vorlune/vorlune.env: is a symbolic link — refusing to follow it"},
        {"version file",
         [](const Boot& b, const fs::path& v) {
             // Links at the version file or at a temporary must not stop staging; the installer
             // must end with a regular file at the final name and leave the victim untouched.
             fs::create_symlink(v, b.boot + "/vorlune/B/version");
         },
         ""},
        {"kernel temporary",
         [](const Boot& b, const fs::path& v) {
             fs::create_symlink(v, b.boot + "/vorlune/B/vmlinuz.vltmp");
         },
         ""},
        {"version temporary",
         [](const Boot& b, const fs::path& v) {
             fs::create_symlink(v, b.boot + "/vorlune/B/version.vltmp");
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Boot b;
        b.set_env({{"vorlune_slot", "A"}});
        b.stage_files(A);
        // B exists as an empty directory before planting, so the slot directory case has something
        // to replace.
        fs::create_directories(b.boot + "/vorlune/B");
        const fs::path victim = b.t / "victim";
        write_file(victim, "precious", 0600);
        fs::create_directories(b.t / "elsewhere");
        c.plant(b, victim);
        const std::string victim_before = read_file(victim);

        // Every case asks for promote, so a successful staging is also checked for an armed trial
        // of B.
        auto req = b.req(SlotTarget::Inactive, true);
        req.version_tag = "v2";
        auto r = install_slot(req);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(read_file(b.boot + "/vorlune/B/vmlinuz"), "new kernel");
            EXPECT_EQ(read_file(b.boot + "/vorlune/B/version"), "v2\n");
            // symlink_status does not follow links, so this shows the planted link at version was
            // replaced rather than written through.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(b.boot + "/vorlune/B/version")));
            EXPECT_EQ(b.read_env().at("vorlune_try"), "B");
            EXPECT_EQ(temporaries(b), std::vector<std::string>{});
        } else {
            ASSERT_FALSE(r);
            std::string expected = c.message;
            // The placeholder {boot} is six characters; it is swapped for this fixture's boot path
            // before comparing.
            expected.replace(expected.find("{boot}"), 6, b.boot);
            EXPECT_EQ(r.error().message(), expected);
        }
        // Content, mode and the still-empty directory elsewhere together show that no write, chmod
        // or create went through any link.
        EXPECT_EQ(read_file(victim), victim_before);
        EXPECT_EQ(mode_of(victim), 0600u);
        EXPECT_TRUE(fs::is_empty(b.t / "elsewhere"));
    }
    // Without a block or legacy copy, the install bootstraps A as good. The link sits at the
    // temporary name through which the new block is written.
    SCOPED_TRACE("a link at the temporary of a new environment block");
    Boot b;
    write_file(b.t / "victim", "precious", 0600);
    fs::create_directories(b.boot + "/vorlune");
    fs::create_symlink(b.t / "victim", b.boot + "/vorlune/vorlune.vltmp");
    ASSERT_TRUE(install_slot(b.req(SlotTarget::Inactive)));
    EXPECT_EQ(b.read_env(), (GrubEnv{{"vorlune_slot", "A"}}));
    // The block ends up a regular file, not the planted link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(b.env())));
    EXPECT_EQ(read_file(b.t / "victim"), "precious");
    EXPECT_EQ(temporaries(b), std::vector<std::string>{});
}

// A hard link shares the inode, so writing the version in place would change both names; replacing
// it leaves the other name with the old text.
TEST(SlotSafety, TheVersionFileIsReplacedLikeEveryOtherFile) {
    Boot b;
    b.set_env({{"vorlune_slot", "A"}});
    fs::create_directories(b.boot + "/vorlune/B");
    // A second name for the old version file sees it stay as it was.
    write_file(b.t / "other-name", "old\n");
    fs::create_hard_link(b.t / "other-name", b.boot + "/vorlune/B/version");
    auto req = b.req(SlotTarget::B);
    req.version_tag = "new";
    ASSERT_TRUE(install_slot(req));
    EXPECT_EQ(read_file(b.boot + "/vorlune/B/version"), "new\n");
    EXPECT_EQ(read_file(b.t / "other-name"), "old\n");
    // The replacement has mode 0644.
    EXPECT_EQ(mode_of(b.boot + "/vorlune/B/version"), 0644u);

    // Without a tag the old file is removed, never what a link at its name points to.
    fs::remove(b.boot + "/vorlune/B/version");
    fs::create_symlink(b.t / "other-name", b.boot + "/vorlune/B/version");
    ASSERT_TRUE(install_slot(b.req(SlotTarget::B)));
    // The name itself is gone, link included, and the next check shows its target kept its text.
    EXPECT_FALSE(fs::exists(fs::symlink_status(b.boot + "/vorlune/B/version")));
    EXPECT_EQ(read_file(b.t / "other-name"), "old\n");
}

// Every read of a version file or block must return without blocking on a FIFO and without loading
// an oversized file.
TEST(SlotSafety, ReadsNeverBlockAndStayBounded) {
    {
        SCOPED_TRACE("a FIFO at a version file lists as no version");
        Boot b;
        b.set_env({{"vorlune_slot", "A"}, {"vorlune_try", "B"}, {"vorlune_try_left", "1"}});
        b.stage_files(A);
        b.stage_files(B);
        // Opening a FIFO for reading blocks until a writer appears, so the test would hang unless
        // the version read checks the file type first.
        ASSERT_EQ(::mkfifo((b.boot + "/vorlune/B/version").c_str(), 0600), 0);
        write_file(b.boot + "/vorlune/A/version", std::string(5000, 'v')); // not one short line
        auto l = list(b.boot);
        ASSERT_TRUE(l) << l.error().message();
        // A FIFO and an overlong version both list as no version, not as an error.
        EXPECT_EQ(l->slots[0].version, std::nullopt);
        EXPECT_EQ(l->slots[1].version, std::nullopt);
        // The unreadable version files do not stop promote or rollback.
        EXPECT_TRUE(promote({.boot_dir = b.boot, .slot = B, .writes = vl::boot::Writes::Made}));
        EXPECT_TRUE(rollback({.boot_dir = b.boot, .writes = vl::boot::Writes::Made}));
    }
    struct Case {
        const char* what;
        std::function<void(const std::string& env)> plant;
        std::string cause;
    };
    const Case cases[] = {
        {"a FIFO at the block",
         [](const std::string& env) { ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0); },
         "not a regular file — refusing to read it"},
        {"a sparse 100 MiB block",
         [](const std::string& env) {
             write_file(env, k_header + "vorlune_slot=A\n");
             // truncate extends the file to 100 MiB without writing data, leaving a sparse file
             // far above the 65536-byte limit; the size check must fire before any read.
             ASSERT_EQ(::truncate(env.c_str(), 100LL << 20), 0);
         },
         "larger than 65536 bytes — refusing to read it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Boot b;
        b.stage_files(A);
        b.stage_files(B);
        c.plant(b.env());
        // list, promote and install_slot all read the block first, so each reports this same
        // error.
        const std::string message = "read " + b.env() + ": " + c.cause;
        auto l = list(b.boot);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().message(), message);
        auto p = promote({.boot_dir = b.boot, .slot = B, .writes = vl::boot::Writes::Made});
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), message);
        auto i = install_slot(b.req(SlotTarget::Inactive));
        ASSERT_FALSE(i);
        EXPECT_EQ(i.error().message(), message);
        EXPECT_EQ(read_file(b.boot + "/vorlune/A/vmlinuz"), "old kernel ") << "nothing staged";
        EXPECT_EQ(read_file(b.boot + "/vorlune/B/vmlinuz"), "old kernel ");
    }
}

TEST(SlotSafety, ForeignKeysThatGrubEscapedSurviveByteForByte) {
    Boot b;
    b.stage_files(A);
    b.stage_files(B);
    // Holds a hash inside a value, a newline escaped with a backslash and an escaped backslash;
    // each must be written back with the same escaping.
    const std::string foreign = "menu_title=abc#\nnote=line one\\\nline two\npath=C:\\\\boot\n";
    fs::create_directories(b.boot + "/vorlune");
    // The 25-byte header, the foreign lines and the 15-byte vorlune_slot line, padded with hashes
    // to exactly 1024 bytes.
    write_file(b.env(), k_header + foreign + "vorlune_slot=A\n" +
                            std::string(1024 - 25 - foreign.size() - 15, '#'));
    ASSERT_EQ(read_file(b.env()).size(), 1024u);
    auto p = promote({.boot_dir = b.boot, .slot = B, .writes = vl::boot::Writes::Made});
    ASSERT_TRUE(p) << p.error().message();
    // The header and foreign lines keep their exact bytes after promote adds the trial keys.
    EXPECT_EQ(read_file(b.env()).substr(0, 25 + foreign.size()), k_header + foreign);
    // Reading the block decodes the escaped newline into a real one.
    EXPECT_EQ(b.read_env().at("note"), "line one\nline two");
    auto r = rollback({.boot_dir = b.boot, .writes = vl::boot::Writes::Made});
    ASSERT_TRUE(r) << r.error().message();
    auto l = list(b.boot);
    ASSERT_TRUE(l) << l.error().message();
    // After promote and then rollback, the block matches the original byte for byte: keys, escapes
    // and padding alike.
    EXPECT_EQ(read_file(b.env()), k_header + foreign + "vorlune_slot=A\n" +
                                      std::string(1024 - 25 - foreign.size() - 15, '#'));
}

} // namespace
