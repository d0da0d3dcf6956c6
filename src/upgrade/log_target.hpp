// Where the upgrade's events are logged, dry-run plans included.
#pragma once

#include <string_view>

namespace vl::upgrade {

inline constexpr std::string_view k_log_target = "vorlune::install::upgrade";

} // namespace vl::upgrade
