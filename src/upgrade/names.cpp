/*
 * Builds and checks the dataset names an upgrade creates, before anything is made. new_be_name
 * derives the new environment's full name beside the running one and validates its last component
 * and total length. check_clone_names makes sure that each snapshot and clone name the recursive
 * clone will produce stays within ZFS's length limit. name_stamp supplies the time stamp used in
 * the default name.
 */
#include "upgrade/names.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/text.hpp"

namespace vl::upgrade {

namespace {

// Longest dataset or snapshot name ZFS accepts, terminating NUL excluded.
constexpr std::size_t k_dataset_name_max = 255;

bool valid_component(std::string_view c) {
    // Empty, "." and ".." leaves are refused, and so is a leaf starting with '-', even though '-'
    // is allowed later in the name.
    if (c.empty() || c == "." || c == ".." || c.starts_with('-')) {
        return false;
    }
    return std::ranges::all_of(c, [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '-' || ch == '.' || ch == ':';
    });
}

} // namespace

std::string name_stamp(const be::Clock& clock) {
    // Keeps characters 0–3, 5–6, 8–9, 11–12, 14–15 and 17–18, dropping the separators; the offsets
    // rely on exactly this layout.
    std::string iso = be::utc_now_iso8601(clock); // YYYY-MM-DDTHH:MM:SSZ
    return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "-" + iso.substr(11, 2) +
           iso.substr(14, 2) + iso.substr(17, 2);
}

Result<std::string> new_be_name(const std::string& running,
                                const std::optional<std::string>& requested,
                                std::string_view stamp) {
    auto slash = running.rfind('/');
    // A running root without a slash has no parent dataset to put the new environment beside.
    if (slash == std::string::npos) {
        return fail("the running root {} is a pool's top dataset, not a boot environment", running);
    }
    const std::string parent = running.substr(0, slash);
    std::string name;
    if (!requested) {
        // Example: running "rpool/ROOT/main" and stamp "S" give "rpool/ROOT/main-upgrade-S".
        name = fmt::format("{}/{}-upgrade-{}", parent, running.substr(slash + 1), stamp);
    } else if (requested->find('/') == std::string::npos) {
        name = parent + "/" + *requested;
    } else {
        name = *requested;
    }
    auto leaf_at = name.rfind('/');
    std::string_view leaf = std::string_view(name).substr(leaf_at + 1);
    // Only the leaf is checked against the allowed characters; the length limit counts the whole
    // name.
    if (!valid_component(leaf) || name.size() > k_dataset_name_max) {
        return fail("invalid boot environment name {} — use letters, digits and _ - . : only, "
                    "at most {} characters in all",
                    text::quote(requested.value_or(name)), k_dataset_name_max);
    }
    // Only a full requested name can fail here, since the other cases are built below `parent`.
    // "rpool/ROOT/x" passes for running "rpool/ROOT/main"; "rpool/other/x" does not.
    if (name.substr(0, leaf_at) != parent) {
        return fail("refusing {}: a new boot environment goes beside the running one, below {}",
                    text::quote(*requested), parent);
    }
    return name;
}

Result<void> check_clone_names(const std::string& running, const std::string& clone,
                               const std::string& snapshot,
                               const std::vector<SourceDataset>& datasets, std::string_view shown) {
    // The part of `snapshot` after the running name, such as "@upgrade-S" from
    // "rpool/ROOT/main@upgrade-S", is appended to each dataset to form its snapshot name. This
    // requires `snapshot` to begin with `running`.
    const std::string_view at_short = std::string_view(snapshot).substr(running.size());
    for (const auto& d : datasets) {
        const std::string snap = d.name + std::string(at_short);
        if (snap.size() > k_dataset_name_max) {
            return fail("cannot snapshot {} — the snapshot {} would be {} characters long, over "
                        "ZFS's limit of {}",
                        running, snap, snap.size(), k_dataset_name_max);
        }
        // Each clone dataset swaps the running prefix for `clone`, so a deep dataset can exceed
        // the limit even when `clone` itself fits.
        const std::string made = clone + d.name.substr(running.size());
        if (made.size() > k_dataset_name_max) {
            return fail("invalid boot environment name {} — its dataset {} would be {} characters "
                        "long, over ZFS's limit of {}",
                        text::quote(shown), made, made.size(), k_dataset_name_max);
        }
    }
    return {};
}

} // namespace vl::upgrade
