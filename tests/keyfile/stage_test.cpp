// Staging key files: directory fallback, exclusive creation, owner-only mode,
// planted files and links left alone.
#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "keyfile/enroll.hpp"
#include "keyfile/enroll_fixture.hpp"
#include "keyfile/enroll_testing.hpp"
#include "keyfile/rotate.hpp"

namespace vl::keyfile {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// The 32 characters of k_key are the 32 bytes that read_payload_to_tmpfs is expected to stage.
// They are also the 32 bytes that rewrite_payload writes over the start of a 40-byte file, which
// leaves 8 of the old bytes in place.
const std::string k_key = "0123456789abcdef0123456789ABCDEF";

// Views k_key's characters as bytes without copying. The span stays valid because k_key is a
// namespace-scope constant that outlives every test.
std::span<const std::uint8_t> key_bytes() {
    return {reinterpret_cast<const std::uint8_t*>(k_key.data()), k_key.size()};
}

// Uses lstat, so on a symlink it reports the link's own mode, not the target's. Masking with 07777
// keeps the permission, setuid, setgid and sticky bits and drops the file-type bits. If lstat
// fails, the EXPECT records a failure and the zero-initialised st yields 0.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the umask for the lifetime of the object.
struct Umask {
    // umask returns the previous mask, so the constructor installs m and keeps the old value in
    // one step. The destructor puts it back, because the mask is process-wide and would otherwise
    // leak into later tests.
    explicit Umask(mode_t m) : saved(::umask(m)) {}
    ~Umask() { ::umask(saved); }
    mode_t saved;
};

// Each candidate list always names run, shm and tmp in that order, but only the directories in
// `present` are created. The chosen directory must therefore be the first one that exists, e.g.
// shm when run is missing.
TEST(StageKey, FirstDirectoryThatExists) {
    struct Case {
        const char* what;
        std::vector<std::string> present; // which of run/shm/tmp exist as directories
        std::string chosen;
    };
    const Case cases[] = {
        {"run first", {"run", "shm", "tmp"}, "run"},
        {"run missing", {"shm", "tmp"}, "shm"},
        {"only tmp", {"tmp"}, "tmp"},
    };
    for (const auto& c : cases) {
        // A fresh TempDir per case, so directories created for one case cannot satisfy the next.
        TempDir tmp;
        std::vector<std::string> dirs{(tmp / "run").string(), (tmp / "shm").string(),
                                      (tmp / "tmp").string()};
        for (const auto& p : c.present) {
            fs::create_directories(tmp / p);
        }
        // With umask 0 nothing is masked away. A 0400 result therefore shows that write_tmpfs_key
        // asks for owner-read-only itself rather than relying on a restrictive umask.
        Umask open_umask(0);
        auto path = write_tmpfs_key(key_bytes(), dirs);
        ASSERT_TRUE(path) << c.what << ": " << path.error().message();
        EXPECT_EQ(fs::path(*path).parent_path(), tmp / c.chosen) << c.what;
        // The staged name is "vorlune-newkey-" followed by exactly 16 lowercase hex digits.
        EXPECT_TRUE(std::regex_match(fs::path(*path).filename().string(),
                                     std::regex("vorlune-newkey-[0-9a-f]{16}")))
            << *path;
        EXPECT_EQ(mode_of(*path), 0400u) << c.what << ": never group/other readable";
        EXPECT_EQ(test::read_file(*path), k_key);
    }
}

// A regular file sits where the run directory should be. Staging skips it and lands in shm instead
// of failing.
TEST(StageKey, AFileInPlaceOfADirectoryIsSkipped) {
    TempDir tmp;
    test::write_file(tmp / "run", "not a directory");
    fs::create_directories(tmp / "shm");
    auto path = write_tmpfs_key(
        key_bytes(), std::vector<std::string>{(tmp / "run").string(), (tmp / "shm").string()});
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(fs::path(*path).parent_path(), tmp / "shm");
}

// The only candidate does not exist. The error text names the default directories even though a
// different list was passed.
TEST(StageKey, NoDirectoryWorks) {
    TempDir tmp;
    auto path = write_tmpfs_key(key_bytes(), std::vector<std::string>{(tmp / "a").string()});
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(),
              "no writable tmpfs dir (/run, /dev/shm, /tmp) for the new key");
}

// Both candidate names are planted as symlinks, one to an existing file and one dangling, and the
// fixed name comes from write_tmpfs_key_named. The call must fail in both directories while
// leaving the victim's content and mode, the missing target, and the link itself all untouched.
TEST(StageKey, PlantedLinkIsNeverFollowed) {
    TempDir tmp;
    fs::create_directories(tmp / "run");
    fs::create_directories(tmp / "shm");
    test::write_file(tmp / "victim", "precious", 0644);
    fs::create_symlink(tmp / "victim", tmp / "run" / "vorlune-newkey-planted");
    fs::create_symlink(tmp / "nowhere", tmp / "shm" / "vorlune-newkey-planted");
    std::vector<std::string> dirs{(tmp / "run").string(), (tmp / "shm").string()};
    auto path = write_tmpfs_key_named(key_bytes(), dirs, "vorlune-newkey-planted");
    ASSERT_FALSE(path) << "both names are taken by links";
    EXPECT_EQ(test::read_file(tmp / "victim"), "precious");
    EXPECT_EQ(mode_of((tmp / "victim").string()), 0644u);
    EXPECT_FALSE(fs::exists(tmp / "nowhere")) << "a dangling link is not created through";
    EXPECT_TRUE(fs::is_symlink(tmp / "run" / "vorlune-newkey-planted"));
}

// A world-writable file already holds the name in run. It keeps its content, the key is created in
// shm instead, and the new file still gets mode 0400.
TEST(StageKey, PlantedFileIsNotTruncatedAndTheNextDirectoryIsUsed) {
    TempDir tmp;
    fs::create_directories(tmp / "run");
    fs::create_directories(tmp / "shm");
    test::write_file(tmp / "run" / "vorlune-newkey-planted", "someone else's", 0666);
    std::vector<std::string> dirs{(tmp / "run").string(), (tmp / "shm").string()};
    auto path = write_tmpfs_key_named(key_bytes(), dirs, "vorlune-newkey-planted");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, (tmp / "shm" / "vorlune-newkey-planted").string());
    EXPECT_EQ(test::read_file(tmp / "run" / "vorlune-newkey-planted"), "someone else's");
    EXPECT_EQ(mode_of(*path), 0400u);
}

// The mapping holds the key followed by extra bytes. Only the first 32 bytes are staged.
TEST(ReadPayload, StagesTheFirst32Bytes) {
    TempDir tmp;
    fs::create_directories(tmp / "shm");
    test::write_file(tmp / "mapping", k_key + "trailing bytes");
    auto path = read_payload_to_tmpfs((tmp / "mapping").string(),
                                      std::vector<std::string>{(tmp / "shm").string()});
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(test::read_file(*path), k_key);
    EXPECT_EQ(mode_of(*path), 0400u);
}

// The file holds 40 'x' bytes. The key overwrites the first 32 in place without truncating, so 8
// 'x' remain.
TEST(RewritePayload, OverwritesInPlaceWithoutCreating) {
    TempDir tmp;
    test::write_file(tmp / "mapping", std::string(40, 'x'));
    ASSERT_TRUE(rewrite_payload((tmp / "mapping").string(), key_bytes()));
    EXPECT_EQ(test::read_file(tmp / "mapping"), k_key + std::string(8, 'x'));
    // On a missing path, rewrite_payload fails with the OS error text, and the final check shows
    // it did not create the file.
    auto missing = rewrite_payload((tmp / "absent").string(), key_bytes());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "open " + (tmp / "absent").string() +
                  " for payload rewrite: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(tmp / "absent"));
}

} // namespace
} // namespace vl::keyfile
