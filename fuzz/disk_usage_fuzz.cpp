// The readers of the kernel's tables that the in-use check relies on: the
// mount table, the swap table, zpool's device list, and the process
// directory names and command names of the scan of open descriptors. The
// first byte picks the reader. Whatever the input, they return without
// crashing, every entry they keep is usable (a device path starts with "/",
// a swap name is not empty, a command name is one printable line), and a
// parsed device number reads back as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <sys/sysmacros.h>

#include <fmt/format.h>

#include "disk/usage.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        for (const auto& e : vl::disk::parse_mountinfo(in)) {
            check(e.mount_point.size() <= in.size());
        }
        break;
    case 1:
        for (const auto& name : vl::disk::parse_swaps(in)) {
            check(!name.empty() && name.size() <= in.size());
        }
        break;
    case 2:
        for (const auto& d : vl::disk::parse_zpool_devices(in)) {
            check(d.path.starts_with("/") && !d.pool.empty());
        }
        break;
    case 3:
        if (auto n = vl::disk::parse_device_number(in)) {
            auto again = vl::disk::parse_device_number(fmt::format("{}:{}", major(*n), minor(*n)));
            check(again == n);
        }
        break;
    case 4: {
        std::string comm = vl::disk::parse_comm(in);
        check(!comm.empty() && comm.find('\n') == std::string::npos &&
              comm.find('\x1b') == std::string::npos);
        if (vl::disk::is_pid_name(in)) {
            check(in.find_first_not_of("0123456789") == std::string_view::npos);
        }
        break;
    }
    }
    return 0;
}
