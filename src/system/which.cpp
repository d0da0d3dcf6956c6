/*
 * Resolves program names against a colon-separated search path, taken from PATH or given
 * explicitly, and tests each candidate in order until one qualifies.
 */
#include "system/which.hpp"

#include <cstdlib>
#include <sys/stat.h>

#include "util/dir.hpp"
#include "util/text.hpp"

namespace vl::system {

namespace {

std::string search_path_from_env() {
    const char* value = std::getenv("PATH");
    if (value == nullptr || text::check_utf8(value)) {
        return std::string(k_default_search_path);
    }
    return value;
}

} // namespace

PathWhich::PathWhich() : m_search_path(search_path_from_env()) {}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to an executable counts; any stat failure, a missing
    // file included, means not executable.
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::string> PathWhich::find(std::string_view name) const {
    std::string_view rest = m_search_path;
    for (;;) {
        auto colon = rest.find(':');
        // For "/usr/bin::/bin" the candidates are "/usr/bin/name", then the bare name for the
        // empty piece, then "/bin/name"; a trailing colon adds a final empty piece.
        std::string candidate = dir::path_join(std::string(rest.substr(0, colon)), name);
        if (m_accept == Accept::Executable ? is_executable_file(candidate)
                                           : dir::is_regular_file(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(colon + 1);
    }
}

} // namespace vl::system
