#include "prepare/disks.hpp"

#include <algorithm>
#include <cerrno>

#include "disk/serial.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::prepare {

Result<std::vector<std::string>> disk_nodes(const std::vector<std::string>& disks) {
    std::vector<std::string> nodes;
    nodes.reserve(disks.size());
    for (const auto& d : disks) {
        std::string node = disk::device_node(d);
        if (std::find(nodes.begin(), nodes.end(), node) != nodes.end()) {
            return fail("disk {} is named twice — name each disk once", text::printable(node));
        }
        nodes.push_back(std::move(node));
    }
    return nodes;
}

void reread_partitions(const disk::FreeDisk& d, std::string_view log_target) {
    auto reread = d.hold->reread_partitions();
    // A device without partition support (a loop device bound without
    // scanning) has no table for the kernel to read.
    if (!reread && reread.error().os_code() != EINVAL) {
        LOG_WARN(log_target, "{}: {}", text::printable(d.path), reread.error().message());
    }
}

} // namespace vl::prepare
