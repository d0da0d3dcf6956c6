// The positional list of disks that a destructive command takes.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "prepare/disks.hpp"

namespace vl::cli {

// Adds the required positional "disks" to `cmd`: each value is a device node
// (a bare name lives under /dev), and a disk named twice is a usage error.
inline CLI::Option* add_disk_list(CLI::App* cmd, std::vector<std::string>& into,
                                  const std::string& help) {
    return cmd
        ->add_option_function<std::vector<std::string>>(
            "disks",
            [&into](const std::vector<std::string>& disks) {
                auto nodes = prepare::disk_nodes(disks);
                if (!nodes) {
                    throw CLI::ValidationError("disks", nodes.error().message());
                }
                into = std::move(*nodes);
            },
            help)
        ->type_name("DISKS")
        ->required();
}

} // namespace vl::cli
