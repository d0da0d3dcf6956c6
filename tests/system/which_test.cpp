// Program lookup on a search path: order, the execute-bit rule, empty pieces
// and the default path when PATH is unset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

#include "support/support.hpp"
#include "system/which.hpp"

namespace vl::system {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Runs `check` in a forked child, so that changes to the environment or the
// working directory stay there; true when the child reports success.
bool in_child(const std::function<bool()>& check) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(PathWhich, FirstQualifyingCandidateWins) {
    TempDir t;
    struct Case {
        const char* what;
        unsigned first_mode; // mode of {t}/a/tool; 0: absent
        const char* expected_dir;
    };
    const Case cases[] = {
        {"executable in the first directory", 0755, "a"},
        {"no execute bit: skipped", 0644, "b"},
        {"group execute bit alone qualifies", 0610, "a"},
        {"other execute bit alone qualifies", 0601, "a"},
        {"absent from the first directory", 0, "b"},
    };
    for (const auto& c : cases) {
        fs::remove_all(t / "a");
        fs::create_directories(t / "a");
        if (c.first_mode != 0) {
            write_file(t / "a/tool", "#!/bin/sh\n", c.first_mode);
        }
        write_file(t / "b/tool", "#!/bin/sh\n", 0755);
        PathWhich which((t / "a").string() + ":" + (t / "b").string());
        EXPECT_EQ(which.find("tool"), (t / c.expected_dir / "tool").string()) << c.what;
    }
}

TEST(PathWhich, DirectoriesAndDanglingLinksAreSkipped) {
    TempDir t;
    fs::create_directories(t / "a/tool");
    fs::create_directories(t / "b");
    fs::create_symlink(t / "nowhere", t / "b/tool");
    write_file(t / "c/real", "#!/bin/sh\n", 0755);
    fs::create_directories(t / "d");
    fs::create_symlink(t / "c/real", t / "d/tool");
    PathWhich which((t / "a").string() + ":" + (t / "b").string() + ":" + (t / "d").string());
    // A link to an executable qualifies and is reported under the link's name.
    EXPECT_EQ(which.find("tool"), (t / "d/tool").string());
}

TEST(PathWhich, NotFound) {
    TempDir t;
    EXPECT_EQ(PathWhich(t.path().string()).find("tool"), std::nullopt);
    EXPECT_EQ(PathWhich(t.path().string() + ":" + t.path().string() + "/missing").find("tool"),
              std::nullopt);
}

TEST(PathWhich, TrailingSlashInAPieceIsNotDoubled) {
    TempDir t;
    write_file(t / "tool", "#!/bin/sh\n", 0755);
    EXPECT_EQ(PathWhich(t.path().string() + "/").find("tool"), (t / "tool").string());
}

TEST(PathWhich, EmptyPiecesResolveAgainstTheCurrentDirectory) {
    TempDir t;
    write_file(t / "cwd/tool", "#!/bin/sh\n", 0755);
    for (std::string path :
         {std::string(""), std::string(":/nonexistent"), std::string("/nonexistent:"),
          std::string("/nonexistent::/also-not")}) {
        EXPECT_TRUE(in_child([&] {
            if (::chdir((t / "cwd").c_str()) != 0) {
                return false;
            }
            return PathWhich(path).find("tool") == std::optional<std::string>("tool");
        })) << "PATH="
            << path;
    }
    // Without an empty piece the current directory is not searched.
    EXPECT_TRUE(in_child([&] {
        return ::chdir((t / "cwd").c_str()) == 0 && !PathWhich("/nonexistent").find("tool");
    }));
}

TEST(PathWhich, DefaultSearchPathWhenPathIsUnset) {
    EXPECT_TRUE(in_child([] {
        ::unsetenv("PATH");
        PathWhich which;
        // sh lives in one of the default directories on every Linux host.
        auto sh = which.find("sh");
        return which.search_path() == k_default_search_path && sh &&
               (sh->starts_with("/usr/") || sh->starts_with("/bin/") || sh->starts_with("/sbin/"));
    }));
}

TEST(PathWhich, PathThatIsNotUtf8FallsBackToTheDefault) {
    EXPECT_TRUE(in_child([] {
        ::setenv("PATH", "/tmp/\xff\xfe", 1);
        return PathWhich().search_path() == k_default_search_path;
    }));
}

TEST(PathWhich, SetButEmptyPathIsKept) {
    EXPECT_TRUE(in_child([] {
        ::setenv("PATH", "", 1);
        return PathWhich().search_path().empty();
    }));
    EXPECT_TRUE(in_child([] {
        ::setenv("PATH", "/x:/y", 1);
        return PathWhich().search_path() == "/x:/y";
    }));
}

} // namespace
} // namespace vl::system
