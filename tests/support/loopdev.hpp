// Loop devices for tests that need a real block device: attached by the test
// itself over a file it made, and detached when the guard goes, on every path
// out of the test. losetup is run by its absolute path, so a test may point
// PATH at fake programs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vl::test {

class LoopDevice {
  public:
    // Attaches the existing `file` read-only; nothing when losetup is missing
    // or refuses (not root, no loop support).
    static std::optional<LoopDevice> attach(const std::filesystem::path& file);
    // Creates `file` with `size_bytes` (sparse) and attaches it writable with
    // partition scanning: the only block device an authorised (destructive)
    // test may touch. Nothing when this machine cannot, with the reason in `why`.
    static std::optional<LoopDevice> scratch(const std::filesystem::path& file,
                                             std::uintmax_t size_bytes, std::string& why);
    LoopDevice(LoopDevice&& o) noexcept;
    LoopDevice& operator=(LoopDevice&&) = delete;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice();
    // /dev/loopN
    const std::string& node() const { return m_node; }
    // loopN
    std::string name() const { return std::filesystem::path(m_node).filename().string(); }

  private:
    LoopDevice(std::string losetup, std::string node)
        : m_losetup(std::move(losetup)), m_node(std::move(node)) {}
    static std::optional<LoopDevice> attach_with(std::vector<std::string> args, std::string& why);
    std::string m_losetup;
    std::string m_node;
};

} // namespace vl::test
