// Directories held open by descriptor, the lock that serialises runs writing
// one directory, and bounded reads of regular files. Files are opened,
// created and renamed relative to a held directory, so a component that is
// swapped for a link after the directory was opened is never followed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace vl::dir {

// An open directory and the path that names it in messages.
struct DirFd {
    Fd fd;
    std::string path;
    // `path`/`name`, for messages.
    std::string child(std::string_view name) const;
};

// `dir`/`name` as one path (an absolute `name` stands alone).
std::string path_join(const std::string& dir, std::string_view name);

// Whether `path` names a regular file, or a directory. Links are followed; a
// path that names nothing, or that no system call takes (a NUL byte), is neither.
bool is_regular_file(const std::string& path);
bool is_directory(const std::string& path);

// Opens `path` as a directory; links in it are followed (the caller named it).
// The error is the bare OS error; callers word it.
Result<DirFd> open(const std::string& path);

// Opens the entry `name` of `parent` as a directory, never through a link,
// creating it first (0777 before the umask) when `create` is set. Messages:
// "mkdir {path}: {os error}", "open {path}: {os error}",
// "open {path}: is a symbolic link — refusing to follow it".
Result<DirFd> open_child(const DirFd& parent, std::string_view name, bool create);

// Takes the exclusive lock of `dir` (flock on the directory itself, so no lock
// file appears in it), held until the descriptor is closed. When another run
// holds it, logs one line and waits; a SIGINT, SIGTERM or SIGHUP that a
// signals::DeferTermination scope notes ends the wait with
// "lock {path}: interrupted by SIG{NAME}". "lock {path}: {os error}".
Result<void> lock(const DirFd& dir);

// Opens `path` as a directory and locks it: "open {path}: ...", "lock {path}: ...".
Result<DirFd> open_locked(const std::string& path);

// The content of the regular file `name` in `dirfd` (AT_FDCWD for a path),
// at most `max_bytes` long. Never follows a link in the last component and
// never blocks on a FIFO or device: such entries are refused before reading.
// Errors: the bare OS error (ENOENT for a missing file), or
// "is a symbolic link — refusing to follow it",
// "not a regular file — refusing to read it",
// "larger than {max_bytes} bytes — refusing to read it". Callers add "read {path}".
Result<std::string> read_regular(int dirfd, const std::string& name, std::size_t max_bytes);

// The refusal texts above, for callers that word their own checks.
inline constexpr std::string_view k_link_refusal = "is a symbolic link — refusing to follow it";
inline constexpr std::string_view k_not_regular_refusal =
    "not a regular file — refusing to read it";

} // namespace vl::dir
