// The names a staged key and a mapping take, made predictable for tests:
// a given file name to plant files under, a given random source.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "util/error.hpp"

namespace vl::keyfile {

// write_tmpfs_key with a given file name.
Result<std::string> write_tmpfs_key_named(std::span<const std::uint8_t> key,
                                          std::span<const std::string> dirs,
                                          const std::string& name);

// unique_mapper_name from a given random source.
using RandomFill = std::function<Result<void>(std::span<std::uint8_t>)>;
std::string unique_mapper_name_from(const RandomFill& fill);

} // namespace vl::keyfile
