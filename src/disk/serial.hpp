// Serial-number resolution: five lookups asked in a fixed order, the first
// non-empty answer wins; a partition falls back to the disk that holds it.
#pragma once

#include <optional>
#include <string>

#include "disk/disk.hpp"
#include "util/runner.hpp"

namespace vl::disk {

// The five serial lookups. Each takes a kernel name (sda) or a device path
// (/dev/sda) and answers with raw text or nothing.
class Sources {
  public:
    virtual ~Sources() = default;
    virtual std::optional<std::string> udev_short(const std::string& device) const = 0;
    virtual std::optional<std::string> udev_long(const std::string& device) const = 0;
    virtual std::optional<std::string> sysfs(const std::string& device) const = 0;
    virtual std::optional<std::string> lsblk(const std::string& device) const = 0;
    virtual std::optional<std::string> smartctl(const std::string& device) const = 0;
};

// The live host: libudev, /sys/block, `lsblk -dno SERIAL`, `smartctl -i`
// (queries of `runner`).
class SysSources : public Sources {
  public:
    // `block_root` is where the serial attribute files are looked for.
    explicit SysSources(process::Runner& runner, std::string block_root = "/sys/block")
        : m_runner(runner), m_block_root(std::move(block_root)) {}
    std::optional<std::string> udev_short(const std::string& device) const override;
    std::optional<std::string> udev_long(const std::string& device) const override;
    std::optional<std::string> sysfs(const std::string& device) const override;
    std::optional<std::string> lsblk(const std::string& device) const override;
    std::optional<std::string> smartctl(const std::string& device) const override;

  private:
    process::Runner& m_runner;
    std::string m_block_root;
};

// The serial of `device`, or of its parent disk when `device` is a partition
// whose own lookups all fail.
// `class_root` is the kernel's block class directory.
std::optional<Serial> resolve(const Sources& sources, const std::string& device,
                              const std::string& class_root = "/sys/class/block");

// The first cleaned answer of the five lookups on `device` alone.
std::optional<Serial> resolve_chain(const Sources& sources, const std::string& device);

// The kernel name of the whole disk holding partition `device`, or nothing.
std::optional<std::string> parent_disk(const std::string& device,
                                       const std::string& class_root = "/sys/class/block");

// `text` trimmed at both ends; nothing when absent or empty after trimming.
std::optional<std::string> clean(const std::optional<std::string>& text);

// The node of `device`: itself when it begins with "/", otherwise "/dev/" + device.
std::string device_node(const std::string& device);

// The first serial in `smartctl -i` output: a line beginning "Serial Number:"
// with text after it.
std::optional<std::string> parse_smartctl_serial(std::string_view output);

} // namespace vl::disk
