/*
 * Looks up each tool of the probe table on the search path and asks each found one for its
 * version. From the set of found names it derives which partition tables, file systems and RAID
 * arrays can be made. A tool that is not found leaves no entry, so the list keeps table order with
 * the gaps closed. The text and JSON forms share render_tool_lines with the snapshot's text.
 */
#include "system/partition.hpp"

#include <fmt/format.h>

#include "util/escape.hpp"
#include "util/runner.hpp"
#include "util/text.hpp"

namespace vl::system {

namespace {

// The first line of `bytes` that is not blank, trimmed.
std::optional<std::string> first_nonblank_line(std::string_view bytes) {
    // Bytes are decoded with replacement before splitting, so any tool output yields a valid
    // string.
    std::string decoded = text::lossy_utf8(bytes);
    for (std::string_view line : text::split_lines(decoded)) {
        if (line = text::trim(line); !line.empty()) {
            return std::string(line);
        }
    }
    return std::nullopt;
}

const char* yes_no(bool b) {
    return b ? "true" : "false";
}

} // namespace

std::optional<std::string> version_from_output(std::string_view out, std::string_view err) {
    // Standard error is read only when standard output has no non-blank line, so a tool that
    // prints its version there still gets one.
    if (auto line = first_nonblank_line(out)) {
        return line;
    }
    return first_nonblank_line(err);
}

ToolInfo tool_at(std::string_view name, const std::string& path, std::string_view version_arg,
                 process::Runner& runner) {
    ToolInfo info{std::string(name), path, std::nullopt};
    // A bare name was found in the current directory; a path with a slash keeps
    // the runner from searching PATH for it instead.
    std::string program = path.find('/') == std::string::npos ? "./" + path : path;
    process::Command cmd;
    cmd.argv = {program, std::string(version_arg)};
    auto out = runner.query(cmd);
    // A tool that cannot be started keeps its name and path with no version, and it still counts
    // as found.
    if (!out) {
        return info;
    }
    info.version = version_from_output(out->out, out->err);
    return info;
}

PartitionCapabilities derive(std::vector<ToolInfo> tools, const std::set<std::string>& found) {
    auto has = [&](std::string_view n) { return found.contains(std::string(n)); };
    PartitionCapabilities caps;
    // Any one of the four is enough for GPT, but only parted or fdisk give MBR; with sgdisk alone,
    // can_gpt is true and can_mbr false.
    caps.can_gpt = has("sgdisk") || has("gdisk") || has("parted") || has("fdisk");
    caps.can_mbr = has("parted") || has("fdisk");
    caps.can_format_esp = has("mkfs.vfat");
    caps.can_format_boot = has("mkfs.ext4");
    // wipefs is probed and listed but sets no flag.
    caps.can_mdraid = has("mdadm");
    caps.tools = std::move(tools);
    return caps;
}

PartitionCapabilities partition_capabilities(const Which& which, process::Runner& runner) {
    std::vector<ToolInfo> tools;
    std::set<std::string> found;
    for (const auto& probe : k_probe_tools) {
        auto path = which.find(probe.name);
        // A tool the lookup does not find is skipped entirely, leaving no entry and no flag.
        if (!path) {
            continue;
        }
        tools.push_back(tool_at(probe.name, *path, probe.version_arg, runner));
        found.insert(std::string(probe.name));
    }
    return derive(std::move(tools), found);
}

Json to_json(const ToolInfo& tool) {
    Json j = Json::object();
    j["name"] = tool.name;
    j["path"] = tool.path;
    j["version"] = output::or_null(tool.version);
    return j;
}

Json to_json(const PartitionCapabilities& caps) {
    Json j = Json::object();
    j["can_gpt"] = caps.can_gpt;
    j["can_mbr"] = caps.can_mbr;
    j["can_format_esp"] = caps.can_format_esp;
    j["can_format_boot"] = caps.can_format_boot;
    j["can_mdraid"] = caps.can_mdraid;
    // "tools" is always an array, empty when nothing was found.
    j["tools"] = Json::array();
    for (const auto& t : caps.tools) {
        j["tools"].push_back(to_json(t));
    }
    return j;
}

std::string render_tool_lines(const std::vector<ToolInfo>& tools) {
    std::string out;
    for (const auto& t : tools) {
        // A tool's version line is whatever the program printed.
        out += fmt::format("  {:<12} {:<28} {}\n", text::escape_controls(t.name),
                           text::escape_controls(t.path),
                           t.version ? text::escape_controls(*t.version) : "(no version)");
    }
    return out;
}

// Lists all five capability flags, unlike the snapshot's text, which shows only gpt and mbr.
std::string render_text(const PartitionCapabilities& caps) {
    std::string out;
    out += fmt::format("can gpt:       {}\n", yes_no(caps.can_gpt));
    out += fmt::format("can mbr:       {}\n", yes_no(caps.can_mbr));
    out += fmt::format("can mkfs.vfat: {}\n", yes_no(caps.can_format_esp));
    out += fmt::format("can mkfs.ext4: {}\n", yes_no(caps.can_format_boot));
    out += fmt::format("can mdadm:     {}\n", yes_no(caps.can_mdraid));
    out += "tools:\n";
    out += render_tool_lines(caps.tools);
    return out;
}

} // namespace vl::system
