// Directory streams (opendir) and the names they list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <dirent.h>

#include "util/error.hpp"

namespace vl {

// Closes a directory stream opened with opendir.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The entry names of `dir` other than "." and "..", in directory order, as
// the bytes the file system holds.
Result<std::vector<std::string>> read_dir_names(DIR* dir);

} // namespace vl
