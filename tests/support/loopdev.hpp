// Loop devices for tests that need a real block device: attached by the test
// itself over a file it created, and detached when the guard goes, on every
// path out of the test. The only block devices an authorised test may touch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vl::test {

class LoopDevice {
  public:
    // Attaches the existing `file` read-only; nothing when losetup is missing or
    // refuses (not root, no loop support).
    static std::optional<LoopDevice> attach(const std::filesystem::path& file);
    // Creates `file` as a sparse file of `size_bytes` and attaches it writable with
    // partition scanning; nothing when this machine cannot, with the reason in `why`.
    static std::optional<LoopDevice> attach(const std::filesystem::path& file,
                                            std::uintmax_t size_bytes, std::string& why);
    LoopDevice(LoopDevice&& o) noexcept;
    LoopDevice& operator=(LoopDevice&&) = delete;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice();
    // /dev/loopN
    const std::string& node() const { return m_node; }
    const std::string& path() const { return m_node; }
    // loopN
    std::string name() const { return std::filesystem::path(m_node).filename().string(); }

  private:
    explicit LoopDevice(std::string node) : m_node(std::move(node)) {}
    std::string m_node;
};

// An absolute path of a real system program, for tests that put it next to fakes.
std::string system_program(const std::string& name);

} // namespace vl::test
