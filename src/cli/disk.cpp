/*
 * Adds the read-only `disk` commands: `discover` lists candidate disks, `info` shows one device,
 * and `scan-luks` lists LUKS headers. Each prints either JSON or one text line per record. The
 * text overloads escape control characters in device-supplied strings before disk::render_text
 * lays out the columns. For `info`, a failed lookup of a missing sysfs entry is turned into a
 * clearer error.
 */
#include "cli/disk.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "cli/present.hpp"
#include "disk/discovery.hpp"
#include "disk/luks.hpp"
#include "disk/resolve.hpp"
#include "util/escape.hpp"
#include "util/output.hpp"

namespace vl::cli {

namespace {

// Prints the records as one JSON array, or one text line each.
template <class T> Result<void> print_all(const std::vector<T>& records, bool json) {
    // JSON mode builds a single array and prints it once, so an empty list gives an empty array
    // rather than no output.
    if (json) {
        Json doc = Json::array();
        for (const T& r : records) {
            doc.push_back(disk::to_json(r));
        }
        return output::print_json(doc);
    }
    // Text mode prints one line per record through the matching text_line overload; an empty list
    // prints nothing.
    for (const T& r : records) {
        output::print_line(text_line(r));
    }
    return {};
}

// `disk info` of a device the block directory has no entry for says which
// of two things is wrong instead of the bare "No such file or directory" of
// its size attribute.
Error explain_missing(const std::string& device, const Error& e) {
    // Only an I/O error with ENOENT is rewritten; every other error passes through unchanged.
    if (e.kind() != ErrorKind::Io || e.os_code() != ENOENT) {
        return e;
    }
    // Starts from the last path component, for example "sdb" from "/dev/sdb", and keeps it if
    // resolution fails.
    std::string name = std::filesystem::path(device).filename().string();
    if (auto resolved = disk::resolve_block_device(device)) {
        name = resolved->name; // the disk a link points to
    }
    std::error_code ec;
    // With an error_code, exists does not throw, and an error counts as "not there". The device is
    // only called absent when neither the given path nor /dev/{name} exists; otherwise the node is
    // there but has no /sys/block entry.
    if (!std::filesystem::exists(device, ec) && !std::filesystem::exists("/dev/" + name, ec)) {
        return Error::device_not_found(device);
    }
    return Error::other(
        fmt::format("{} is not a whole disk (/sys/block/{} does not exist)", device, name));
}

} // namespace

// Each text escaped before the columns are padded, so that they still line up.
std::string text_line(const disk::Disk& d) {
    // Works on a copy, so the caller's record keeps its raw bytes; only path, serial, manufacturer
    // and model are escaped.
    disk::Disk shown = d;
    shown.path = text::escape_controls(d.path);
    shown.serial.value = text::escape_controls(d.serial.value);
    shown.manufacturer = text::escape_controls(d.manufacturer);
    shown.model = text::escape_controls(d.model);
    return disk::render_text(shown);
}

std::string text_line(const disk::LuksInfo& l) {
    disk::LuksInfo shown = l;
    shown.device = text::escape_controls(l.device);
    // uuid and error are optional and are escaped only when present.
    if (l.uuid) {
        shown.uuid = text::escape_controls(*l.uuid);
    }
    if (l.error) {
        shown.error = text::escape_controls(*l.error);
    }
    return disk::render_text(shown);
}

void add_disk(CLI::App& root, Registry& reg) {
    auto* group = root.add_subcommand(
        "disk", "Block-device discovery + LUKS scan (read-only). Mirrors `vorlune disk` so the "
                "installer can introspect without flipping to the other binary");

    auto* discover = group->add_subcommand(
        "discover", "Enumerate all physical block devices a pool could be built from");
    reg.on_run(discover, [](const Globals& g) -> Result<void> {
        auto disks = TRY(disk::discover(process::system_runner()));
        return print_all(disks, g.json);
    });

    auto* info = group->add_subcommand(
        "info", "Show serial, manufacturer, model, size, LUKS status for one device");
    // Shared so the parser's target string outlives this function, and the run callback reads what
    // the parser stored.
    auto device = std::make_shared<std::string>();
    info->add_option("device", *device)->required()->option_text("DEV");
    reg.on_run(info, [device](const Globals& g) -> Result<void> {
        auto found = disk::info(process::system_runner(), *device);
        // Lookup failures go through explain_missing before being returned.
        if (!found) {
            return std::unexpected(explain_missing(*device, found.error()));
        }
        // JSON goes through present with the globals; text uses the escaped text_line.
        if (g.json) {
            return present(*found, g);
        }
        output::print_line(text_line(*found));
        return {};
    });

    auto* scan = group->add_subcommand("scan-luks", "Scan every block device for LUKS headers");
    reg.on_run(scan, [](const Globals& g) -> Result<void> {
        auto found = TRY(disk::scan_luks());
        return print_all(found, g.json);
    });
}

} // namespace vl::cli
