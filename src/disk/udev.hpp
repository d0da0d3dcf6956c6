// libudev lookups of block-device properties, one device created per disk
// asked about.
#pragma once

#include <optional>
#include <string>

namespace vl::disk {

// One libudev property of the block device whose node is `device` (a kernel
// name is taken as "/dev/{name}"), or nothing.
std::optional<std::string> udev_property(const std::string& device, const std::string& property);

} // namespace vl::disk
