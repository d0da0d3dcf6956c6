// Loop devices for tests that need a real block device: attached by the test
// itself and detached when the guard goes, on every path out of the test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vl::test {

class LoopDevice {
  public:
    // Attaches `file` read-only; nothing when losetup is missing or refuses (not root, no loop
    // support).
    static std::optional<LoopDevice> attach(const std::filesystem::path &file);
    LoopDevice(LoopDevice &&o) noexcept;
    LoopDevice &operator=(LoopDevice &&) = delete;
    LoopDevice(const LoopDevice &) = delete;
    ~LoopDevice();
    // /dev/loopN
    const std::string &node() const { return m_node; }
    // loopN
    std::string name() const { return std::filesystem::path(m_node).filename().string(); }

  private:
    explicit LoopDevice(std::string node) : m_node(std::move(node)) {}
    std::string m_node;
};

} // namespace vl::test
