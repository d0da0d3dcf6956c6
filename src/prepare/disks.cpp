#include "prepare/disks.hpp"

#include <algorithm>

#include "disk/serial.hpp"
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

} // namespace vl::prepare
