// Which partitioning and formatting tools the host has, and what they make
// possible.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "system/which.hpp"
#include "util/output.hpp"
#include "util/runner.hpp"

namespace vl::system {

// One partitioning or formatting tool found on the search path.
struct ToolInfo {
    std::string name;
    std::string path; // as the search found it
    // The first non-blank line of its version output, trimmed.
    std::optional<std::string> version;
};

struct PartitionCapabilities {
    bool can_gpt = false;
    bool can_mbr = false;
    bool can_format_esp = false;
    bool can_format_boot = false;
    bool can_mdraid = false;
    std::vector<ToolInfo> tools; // in probe order, found tools only
};

// One row of the probe table: a tool and the argument that makes it print its version.
struct ProbeTool {
    std::string_view name;
    std::string_view version_arg;
};

// The tools probed, in order.
inline constexpr std::array<ProbeTool, 8> k_probe_tools{{
    {"sgdisk", "--version"},
    {"gdisk", "--version"},
    {"parted", "--version"},
    {"fdisk", "--version"},
    {"wipefs", "--version"},
    {"mkfs.vfat", "--version"},
    {"mkfs.ext4", "-V"},
    {"mdadm", "--version"},
}};

// The version a tool printed: the first non-blank line of `out` (invalid UTF-8
// replaced), trimmed, else the same from `err`; nothing when neither has one.
std::optional<std::string> version_from_output(std::string_view out, std::string_view err);

// Runs the tool at `path` with `version_arg` alone and reads its version from
// standard output, else standard error; absent when it cannot be started or
// prints no non-blank line. The exit status is not examined.
ToolInfo tool_at(std::string_view name, const std::string& path, std::string_view version_arg,
                 process::Runner& runner);

// The capabilities that the found tools provide; `tools` is kept unchanged.
PartitionCapabilities derive(std::vector<ToolInfo> tools, const std::set<std::string>& found);

// Probes every tool of the table through `which`, asking each its version
// through `runner` (a query).
PartitionCapabilities partition_capabilities(const Which& which, process::Runner& runner);

Json to_json(const ToolInfo& tool);
Json to_json(const PartitionCapabilities& caps);

// One line per tool: two spaces, name in 12 columns, path in 28, the version
// or "(no version)".
std::string render_tool_lines(const std::vector<ToolInfo>& tools);

// The capability lines, "tools:" and the tool lines.
std::string render_text(const PartitionCapabilities& caps);

} // namespace vl::system
