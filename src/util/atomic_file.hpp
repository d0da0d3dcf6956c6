// Atomic replacement of a file: write or copy into a sibling temporary,
// set its permission bits, flush it, rename it over the target and flush the
// directory, so that after a power cut the target holds either the old or the
// new content in full, never an empty or partial file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "error.hpp"

namespace vl::atomic_file {

// `path` with its extension replaced by `extension`, or with a dot and
// `extension` appended when it has none ("initramfs.img" -> "initramfs.vltmp").
std::string temp_path(const std::string& path, std::string_view extension);

// Copies `src` to `tmp`, sets `mode`, flushes, renames `tmp` over `dst` and
// flushes the directory. Messages: "copy {src} -> {tmp}: ...", "chmod {tmp}: ...",
// "sync {tmp}: ...", "rename {tmp} -> {dst}: ...", "sync {dir}: ...".
// A temporary left by a failure is not removed.
Result<void> copy_replace(const std::string& src, const std::string& dst, const std::string& tmp,
                          mode_t mode);

// The same for `content`: "write {tmp}: ..." instead of the copy message.
Result<void> write_replace(const std::string& path, std::string_view content,
                           const std::string& tmp, mode_t mode);

// Flushes the directory holding `path` ("." for a bare name): "sync {dir}: ...".
Result<void> sync_parent_dir(const std::string& path);

// The flush every function here uses; tests replace it to watch the order
// of flushes or to make one fail.
using FsyncFn = std::function<Result<void>(int fd)>;

// Replaces the flush for the lifetime of the object (tests only).
class ScopedFsyncOverride {
  public:
    explicit ScopedFsyncOverride(FsyncFn f);
    ~ScopedFsyncOverride();
    ScopedFsyncOverride(const ScopedFsyncOverride&) = delete;
    ScopedFsyncOverride& operator=(const ScopedFsyncOverride&) = delete;

  private:
    FsyncFn m_previous;
};

} // namespace vl::atomic_file
