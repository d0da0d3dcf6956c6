#include "util/mount_table.hpp"

#include <algorithm>
#include <map>

#include "util/text.hpp"

namespace vl::mount_table {

namespace {

bool at_or_below(std::string_view point, std::string_view dir) {
    if (dir.ends_with('/')) {
        dir.remove_suffix(1);
    }
    return point == dir ||
           (point.starts_with(dir) && point.size() > dir.size() && point[dir.size()] == '/');
}

} // namespace

std::vector<Entry> parse(std::string_view table) {
    std::vector<Entry> entries;
    for (auto line : text::split_lines(table)) {
        auto fields = text::fields(line, " ");
        // id parent major:minor root mount-point options [optional...] - type source options
        if (fields.size() < 5) {
            continue;
        }
        auto id = text::parse_u64(fields[0]);
        auto parent = text::parse_u64(fields[1]);
        if (!id || !parent) {
            continue;
        }
        Entry e;
        e.id = *id;
        e.parent = *parent;
        e.point = text::unescape_octal(fields[4]);
        auto dash =
            std::find(fields.begin() + std::min<std::size_t>(fields.size(), 6), fields.end(), "-");
        if (fields.end() - dash >= 3) {
            e.type = text::unescape_octal(dash[1]);
            e.source = text::unescape_octal(dash[2]);
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<Entry> below(const std::vector<Entry>& table, std::string_view dir) {
    std::vector<std::size_t> inside; // indices into `table`, in table order
    std::map<std::uint64_t, std::size_t> by_id;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (at_or_below(table[i].point, dir) && by_id.emplace(table[i].id, i).second) {
            inside.push_back(i);
        }
    }
    std::map<std::uint64_t, std::vector<std::size_t>> children;
    std::vector<std::size_t> tops; // mounts whose parent lies outside the tree
    for (std::size_t i : inside) {
        const Entry& e = table[i];
        if (e.parent != e.id && by_id.contains(e.parent)) {
            children[e.parent].push_back(i);
        } else {
            tops.push_back(i);
        }
    }
    std::vector<Entry> order;
    std::vector<bool> seen(table.size(), false);
    // Depth first, each mount after its children, the later mounted of
    // siblings first. Iterative: a table may nest deeper than the stack.
    auto visit = [&](std::size_t top) {
        std::vector<std::pair<std::size_t, bool>> stack; // entry, children pushed
        stack.emplace_back(top, false);
        while (!stack.empty()) {
            auto [i, expanded] = stack.back();
            if (expanded) {
                stack.pop_back();
                order.push_back(table[i]);
                continue;
            }
            if (seen[i]) {
                stack.pop_back();
                continue;
            }
            seen[i] = true;
            stack.back().second = true;
            if (auto it = children.find(table[i].id); it != children.end()) {
                for (std::size_t c : it->second) {
                    if (!seen[c]) {
                        stack.emplace_back(c, false);
                    }
                }
            }
        }
    };
    for (auto t = tops.rbegin(); t != tops.rend(); ++t) {
        visit(*t);
    }
    // Entries whose parent links loop are reached from no top; each still
    // comes once.
    for (auto i = inside.rbegin(); i != inside.rend(); ++i) {
        visit(*i);
    }
    return order;
}

} // namespace vl::mount_table
