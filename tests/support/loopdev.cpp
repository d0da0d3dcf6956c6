#include "support/loopdev.hpp"

#include <utility>

#include "support/support.hpp"

namespace vl::test {

std::optional<LoopDevice> LoopDevice::attach(const std::filesystem::path &file) {
    RunResult r = run({"losetup", "--find", "--show", "--read-only", file.string()});
    std::string node = r.out;
    while (!node.empty() && (node.back() == '\n' || node.back() == ' ')) {
        node.pop_back();
    }
    if (r.status != 0 || !node.starts_with("/dev/loop")) {
        return std::nullopt;
    }
    return LoopDevice(std::move(node));
}

LoopDevice::LoopDevice(LoopDevice &&o) noexcept : m_node(std::exchange(o.m_node, {})) {}

LoopDevice::~LoopDevice() {
    if (!m_node.empty()) {
        run({"losetup", "-d", m_node});
    }
}

} // namespace vl::test
