// The flush seam of the atomic file functions: tests replace the flush to
// watch the order of flushes or to make one fail; the program never does.
#pragma once

#include <functional>

#include "util/error.hpp"

namespace vl::atomic_file {

// The flush every atomic file function uses.
using FsyncFn = std::function<Result<void>(int fd)>;

// Replaces the flush for the lifetime of the object.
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
