// Which distribution a root holds (its os-release file, read as the shell
// that sources it would) and the package manager that upgrades it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace vl::upgrade {

// What runs inside the clone: each command is an argument vector for chroot.
struct PackageManager {
    std::vector<std::vector<std::string>> commands;
    std::string display;      // the commands joined by " && "
    bool interactive = false; // reads this process's standard input (else /dev/null)
};

// The value of `key` in os-release `content` as a shell sourcing it would
// see it: the last assignment wins, quotes are removed and backslash escapes
// resolved. A line that is no plain assignment of one word (an unterminated
// quote, a second word) assigns nothing. None when no line assigns `key`.
std::optional<std::string> os_release_value(std::string_view content, std::string_view key);

// The package manager to run: `custom` by /bin/sh -c, otherwise the default of
// the distribution that the os-release `content` names (ID, then each word of
// ID_LIKE, compared in lower case). `source` names the file in messages.
Result<PackageManager> choose_package_manager(const std::optional<std::string>& custom,
                                              const std::optional<std::string>& content,
                                              std::string_view source);

// The os-release of the system below `root`: etc/os-release, or
// usr/lib/os-release only when etc/os-release does not exist. Links are
// resolved inside `root`, never outside it. An etc/os-release that exists but
// cannot be read (a FIFO, a directory, a file over 64 KiB) is an error:
// "read {path}: {cause}".
Result<std::string> read_os_release(const std::string& root);

} // namespace vl::upgrade
