// The name of the new boot environment an upgrade makes, and the names its
// clone makes, checked before anything is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "be/query.hpp"
#include "upgrade/mounts.hpp"
#include "util/error.hpp"

namespace vl::upgrade {

// The full dataset name of the new environment beside `running`: `requested`
// (a leaf, or a full name beside `running`), or "{leaf}-upgrade-{stamp}".
// Refuses names that are not valid dataset names.
Result<std::string> new_be_name(const std::string& running,
                                const std::optional<std::string>& requested,
                                std::string_view stamp);

// Every name cloning `datasets` of `running` into `clone` makes fits ZFS's
// limit of 255 characters: each dataset's snapshot (`snapshot` is the one of
// `running`) and each dataset's clone. `shown` is the new name as the
// operator gave it, for the message.
Result<void> check_clone_names(const std::string& running, const std::string& clone,
                               const std::string& snapshot,
                               const std::vector<SourceDataset>& datasets, std::string_view shown);

// "YYYYMMDD-HHMMSS" of the clock's UTC time.
std::string name_stamp(const be::Clock& clock);

} // namespace vl::upgrade
