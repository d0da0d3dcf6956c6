/*
 * Collects the entry names of a directory stream, reading it to the end and leaving out the dot
 * entries.
 */
#include "util/dir_stream.hpp"

#include <cerrno>
#include <string_view>

namespace vl {

Result<std::vector<std::string>> read_dir_names(DIR* dir) {
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on error, so errno is cleared before each call
        // to tell the two apart.
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                return std::unexpected(Error::io(errno));
            }
            return names;
        }
        std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
}

} // namespace vl
