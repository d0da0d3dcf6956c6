// Atomic replacement of a file: write or copy into a sibling temporary,
// set its permission bits, flush it, rename it over the target and flush the
// directory, so that after a power cut the target holds either the old or the
// new content in full, never an empty or partial file.
//
// The temporary is created exclusively and never through a link. A temporary
// of the same name left by an interrupted run is removed first, so callers
// hold the directory's lock (util/dir.hpp) while they stage. A temporary is
// removed on every failure, when its owner goes away uncommitted, and when
// SIGINT, SIGTERM or SIGHUP ends the process.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/dir.hpp"
#include "util/error.hpp"
#include "util/signals.hpp"

namespace vl::atomic_file {

// `path` with its extension replaced by `extension`, or with a dot and
// `extension` appended when it has none ("initramfs.img" -> "initramfs.vltmp").
std::string temp_path(const std::string& path, std::string_view extension);

// A complete, flushed temporary waiting to be renamed over its target.
class Staged {
  public:
    Staged(Staged&&) noexcept;
    Staged& operator=(Staged&&) noexcept;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;
    // Removes the temporary unless it was committed.
    ~Staged();

    // Renames the temporary over the target, then flushes the directory:
    // "rename {tmp} -> {dst}: ...", "sync {dir}: ...".
    Result<void> commit();

    // Path of the temporary and of the target, for messages.
    const std::string& tmp_path() const;
    const std::string& dst_path() const;

    // What a staged temporary consists of (defined in the implementation).
    struct State;
    explicit Staged(std::unique_ptr<State> state);

  private:
    std::unique_ptr<State> m_state;
};

// Copies the regular file `src` into the temporary `tmp_name` of `dir`, sets
// `mode` and flushes it. Messages: "copy {src} -> {tmp}: ...",
// "chmod {tmp}: ...", "sync {tmp}: ...".
Result<Staged> stage_copy(const dir::DirFd& dir, const std::string& src, std::string_view dst_name,
                          std::string_view tmp_name, mode_t mode);

// The same for `content`: "write {tmp}: ..." instead of the copy message.
Result<Staged> stage_write(const dir::DirFd& dir, std::string_view content,
                           std::string_view dst_name, std::string_view tmp_name, mode_t mode);

// Flushes the held directory `dir` (after removing an entry from it):
// "sync {dir}: ...".
Result<void> sync_dir(const dir::DirFd& dir);

} // namespace vl::atomic_file
