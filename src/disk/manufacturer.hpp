// Canonical manufacturer names from the vendor and model strings a disk reports.
#pragma once

#include <string>
#include <string_view>

namespace vl::disk {

// The canonical name whose key begins the lower-cased `name`; otherwise `name` unchanged.
std::string canonicalize(std::string_view name);

// The manufacturer of a device: from the vendor unless it is empty or the
// generic "ATA", else from the model's first word, else "Unknown".
std::string from_vendor_and_model(std::string_view vendor, std::string_view model);

} // namespace vl::disk
