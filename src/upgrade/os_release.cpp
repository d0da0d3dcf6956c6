#include "upgrade/os_release.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/dir.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace vl::upgrade {

namespace {

constexpr std::size_t k_os_release_max = 64 * 1024;

bool blank(char c) {
    return c == ' ' || c == '\t';
}

// The shell word at the start of `v` with its quoting removed, when the rest
// of the line is only blanks or a comment; none otherwise. Single quotes keep
// everything; inside double quotes a backslash escapes only $ ` " and \;
// outside quotes it escapes any character.
std::optional<std::string> assigned_word(std::string_view v) {
    std::string out;
    std::size_t i = 0;
    while (i < v.size() && !blank(v[i])) {
        const char c = v[i];
        if (c == '\\') {
            if (i + 1 >= v.size()) {
                return std::nullopt; // a line continuation: not read
            }
            out += v[i + 1];
            i += 2;
        } else if (c == '\'') {
            const auto end = v.find('\'', i + 1);
            if (end == std::string_view::npos) {
                return std::nullopt;
            }
            out += v.substr(i + 1, end - i - 1);
            i = end + 1;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= v.size()) {
                    return std::nullopt;
                }
                if (v[i] == '"') {
                    ++i;
                    break;
                }
                if (v[i] == '\\' && i + 1 < v.size() &&
                    std::string_view("$`\"\\").find(v[i + 1]) != std::string_view::npos) {
                    ++i;
                }
                out += v[i];
            }
        } else {
            out += c;
            ++i;
        }
    }
    while (i < v.size() && blank(v[i])) {
        ++i;
    }
    if (i < v.size() && v[i] != '#') {
        return std::nullopt; // "KEY=a b" runs b with KEY set; it assigns nothing
    }
    return out;
}

std::vector<std::string> words_of(std::string_view s) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && text::white_space_at(s, i) > 0) {
            i += text::white_space_at(s, i);
        }
        std::size_t start = i;
        while (i < s.size() && text::white_space_at(s, i) == 0) {
            ++i;
        }
        if (i > start) {
            words.emplace_back(s.substr(start, i - start));
        }
    }
    return words;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

} // namespace

std::optional<std::string> os_release_value(std::string_view content, std::string_view key) {
    std::optional<std::string> value;
    for (auto line : text::split_lines(content)) {
        while (!line.empty() && blank(line.front())) {
            line.remove_prefix(1);
        }
        if (key.empty() || !line.starts_with(key) || line.size() <= key.size() ||
            line[key.size()] != '=') {
            continue;
        }
        if (auto word = assigned_word(line.substr(key.size() + 1))) {
            value = std::move(word); // a later assignment replaces an earlier one
        }
    }
    return value;
}

Result<PackageManager> choose_package_manager(const std::optional<std::string>& custom,
                                              const std::optional<std::string>& content,
                                              std::string_view source) {
    if (custom) {
        if (text::trim(*custom).empty()) {
            return fail("--package-manager must not be empty");
        }
        return PackageManager{
            .commands = {{"/bin/sh", "-c", *custom}}, .display = *custom, .interactive = true};
    }
    if (!content) {
        return fail("cannot choose a package manager: {} is missing — pass --package-manager CMD",
                    source);
    }
    const std::string id = lower(os_release_value(*content, "ID").value_or(""));
    std::vector<std::string> ids{id};
    for (auto& like : words_of(os_release_value(*content, "ID_LIKE").value_or(""))) {
        ids.push_back(lower(std::move(like)));
    }
    for (const auto& candidate : ids) {
        PackageManager pm;
        if (candidate == "debian") {
            // No question waits for an answer: debconf takes its defaults, a
            // changed configuration file keeps the administrator's version
            // (the package's lands beside it as .dpkg-dist), and neither the
            // change log viewer nor the restart helper runs.
            const std::vector<std::string> env = {"env", "DEBIAN_FRONTEND=noninteractive",
                                                  "APT_LISTCHANGES_FRONTEND=none",
                                                  "NEEDRESTART_SUSPEND=1"};
            auto apt = [&](std::initializer_list<std::string> args) {
                std::vector<std::string> argv = env;
                argv.push_back("apt-get");
                argv.insert(argv.end(), args);
                return argv;
            };
            pm.commands = {apt({"update"}),
                           apt({"-y", "-o", "Dpkg::Options::=--force-confdef", "-o",
                                "Dpkg::Options::=--force-confold", "full-upgrade"})};
        } else if (candidate == "alpine") {
            pm.commands = {{"apk", "upgrade", "--available"}};
        } else if (candidate == "gentoo") {
            pm.commands = {{"emerge", "--update", "--deep", "--newuse", "@world"}};
        } else {
            continue;
        }
        std::vector<std::string> shown;
        for (const auto& c : pm.commands) {
            shown.push_back(process::join(c));
        }
        pm.display = fmt::format("{}", fmt::join(shown, " && "));
        return pm;
    }
    return fail("no default package manager for ID={} in {} — pass --package-manager CMD",
                text::quote(id), source);
}

Result<std::string> read_os_release(const std::string& root) {
    namespace fs = std::filesystem;
    const fs::path base(root);
    std::optional<Error> first;
    for (fs::path rel : {fs::path("etc/os-release"), fs::path("usr/lib/os-release")}) {
        // Links are resolved by hand against `root`, so that a system mounted
        // elsewhere never sends the read outside it.
        for (int hops = 0; hops < 16; ++hops) {
            fs::path full = base / rel;
            struct stat st {};
            if (::lstat(full.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
                break;
            }
            std::error_code ec;
            fs::path target = fs::read_symlink(full, ec);
            if (ec) {
                break;
            }
            fs::path joined =
                (target.is_absolute() ? target.relative_path() : rel.parent_path() / target)
                    .lexically_normal();
            // ".." above the root stays at the root, as it does for a chroot.
            rel.clear();
            for (const auto& part : joined) {
                if (!(rel.empty() && part == "..")) {
                    rel /= part;
                }
            }
        }
        std::string full = (base / rel).string();
        auto content = dir::read_regular(AT_FDCWD, full, k_os_release_max);
        if (content) {
            return std::move(*content);
        }
        Error e = content.error().context(fmt::format("read {}", full));
        // Only a file that is not there falls back to the next one; one that
        // is there but unreadable is the answer.
        if (content.error().os_code() != ENOENT) {
            return std::unexpected(std::move(e));
        }
        if (!first) {
            first = std::move(e);
        }
    }
    return std::unexpected(*first);
}

} // namespace vl::upgrade
