// libudev lookups of block-device properties. The block subsystem is
// enumerated once per process, on the first lookup, and every later lookup
// walks that snapshot: discovering many disks asks libudev once, not once per
// disk and property.
#include <libudev.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disk/serial.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace vl::disk {

namespace {

constexpr std::string_view k_target = "vorlune::disk::serial";

// The properties a lookup may ask for, kept per enumerated device.
constexpr const char *k_properties[] = {"ID_SERIAL_SHORT", "ID_SERIAL"};

struct UdevEntry {
    std::string syspath;
    std::string node;
    std::optional<std::string> values[std::size(k_properties)];
};

struct Snapshot {
    bool ok = false;                // false when libudev could not enumerate
    std::vector<UdevEntry> entries; // enumeration order
};

int g_enumerations = 0;

struct UdevUnref {
    void operator()(udev *u) const { udev_unref(u); }
    void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
    void operator()(udev_device *d) const { udev_device_unref(d); }
};

std::optional<std::string> lossy(const char *s) {
    if (s == nullptr) {
        return std::nullopt;
    }
    return text::lossy_utf8(s);
}

Snapshot enumerate_block() {
    ++g_enumerations;
    Snapshot snap;
    std::unique_ptr<udev, UdevUnref> ctx(udev_new());
    if (!ctx) {
        return snap;
    }
    std::unique_ptr<udev_enumerate, UdevUnref> en(udev_enumerate_new(ctx.get()));
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "block") < 0 ||
        udev_enumerate_scan_devices(en.get()) < 0) {
        return snap;
    }
    snap.ok = true;
    for (udev_list_entry *e = udev_enumerate_get_list_entry(en.get()); e != nullptr;
         e = udev_list_entry_get_next(e)) {
        const char *syspath = udev_list_entry_get_name(e);
        if (syspath == nullptr) {
            continue;
        }
        std::unique_ptr<udev_device, UdevUnref> dev(
            udev_device_new_from_syspath(ctx.get(), syspath));
        if (!dev) {
            continue;
        }
        const char *node = udev_device_get_devnode(dev.get());
        if (node == nullptr) {
            continue;
        }
        UdevEntry entry;
        entry.syspath = syspath;
        entry.node = text::lossy_utf8(node);
        for (std::size_t i = 0; i < std::size(k_properties); ++i) {
            entry.values[i] = lossy(udev_device_get_property_value(dev.get(), k_properties[i]));
        }
        snap.entries.push_back(std::move(entry));
    }
    LOG_DEBUG(k_target, "udev: {} block devices with a node", snap.entries.size());
    return snap;
}

const Snapshot &snapshot() {
    static const Snapshot snap = enumerate_block();
    return snap;
}

} // namespace

std::optional<std::string> udev_property(const std::string &device, const std::string &property) {
    std::string node = device_node(device);
    std::size_t index = std::size(k_properties);
    for (std::size_t i = 0; i < std::size(k_properties); ++i) {
        if (property == k_properties[i]) {
            index = i;
        }
    }
    const Snapshot &snap = snapshot();
    for (const UdevEntry &entry : snap.entries) {
        if (entry.node != node) {
            continue;
        }
        if (index < std::size(k_properties)) {
            return entry.values[index];
        }
        // A property outside the snapshot: ask libudev about this one device.
        std::unique_ptr<udev, UdevUnref> ctx(udev_new());
        if (!ctx) {
            return std::nullopt;
        }
        std::unique_ptr<udev_device, UdevUnref> dev(
            udev_device_new_from_syspath(ctx.get(), entry.syspath.c_str()));
        if (!dev) {
            return std::nullopt;
        }
        return lossy(udev_device_get_property_value(dev.get(), property.c_str()));
    }
    return std::nullopt;
}

int udev_enumerations() {
    return g_enumerations;
}

} // namespace vl::disk
