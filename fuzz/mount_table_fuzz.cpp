// The mount table reader that finds what `upgrade` must unmount. Whatever the
// table holds, every entry it lists lies at or below the directory, comes
// once, and comes before the entry it is mounted on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "util/mount_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    const auto table = vl::mount_table::parse(raw);
    const std::string_view dir = "/m";
    const auto order = vl::mount_table::below(table, dir);
    std::map<std::uint64_t, std::size_t> position;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const auto& point = order[i].point;
        if (!(point == dir || (point.starts_with("/m/")))) {
            std::abort();
        }
        if (!position.emplace(order[i].id, i).second) {
            std::abort(); // listed twice
        }
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        auto parent = position.find(order[i].parent);
        // A child comes before its parent, unless their links loop.
        if (parent != position.end() && parent->second < i && order[i].parent != order[i].id) {
            bool loop = false;
            for (auto at = order[parent->second].parent, hops = std::uint64_t{0};
                 hops <= order.size() && position.contains(at);
                 at = order[position[at]].parent, ++hops) {
                if (at == order[i].id) {
                    loop = true;
                    break;
                }
            }
            if (!loop) {
                std::abort();
            }
        }
    }
    return 0;
}
