// Finding the host's physical disks in a sysfs-like block directory and
// describing each as a Disk record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "disk/disk.hpp"
#include "disk/serial.hpp"
#include "util/error.hpp"

namespace vl::disk {

// Where disks are enumerated from, so discovery can run over any tree.
class Source {
  public:
    virtual ~Source() = default;
    // Candidate device names (sorted, for the system source).
    virtual Result<std::vector<std::string>> list_block_device_names() const = 0;
    // The attributes of device `name`.
    virtual Result<DeviceAttrs> attrs(const std::string& name) const = 0;
    // The serial lookups that go with this tree.
    virtual const Sources& serial_sources() const = 0;
};

// A block directory on disk ("/sys/block" on the live host) with the host's serial lookups.
class SysSource : public Source {
  public:
    // Serials are resolved by SysSources over `runner`.
    SysSource(std::string root, process::Runner& runner);
    // A tree with its own serial lookups (fixtures).
    SysSource(std::string root, std::shared_ptr<const Sources> sources);
    Result<std::vector<std::string>> list_block_device_names() const override;
    Result<DeviceAttrs> attrs(const std::string& name) const override;
    const Sources& serial_sources() const override { return *m_sources; }
    const std::string& root() const { return m_root; }

  private:
    std::string m_root;
    std::shared_ptr<const Sources> m_sources;
};

// Every physical disk of the host whose serial resolves.
Result<std::vector<Disk>> discover(process::Runner& runner);

// The disk at `path` (/dev/sda or sda; only the last component counts).
Result<Disk> info(process::Runner& runner, const std::string& path);

// The disks of `source`, in its name order; devices that fail are skipped with a warning.
Result<std::vector<Disk>> list_with(const Source& source);

// One disk of `source`; SerialUnresolvable when no serial can be found.
Result<Disk> probe_with(const Source& source, const std::string& name);

// A text attribute trimmed at both ends; nothing when unreadable or empty.
std::optional<std::string> read_string(const std::string& path);

// An unsigned decimal attribute; Io when unreadable, "parse {path}: {reason}" when malformed.
Result<std::uint64_t> read_u64(const std::string& path);

// The content of the integer attribute at `path`, trimmed and parsed as read_u64 does.
Result<std::uint64_t> parse_u64_attr(std::string_view content, const std::string& path);

} // namespace vl::disk
