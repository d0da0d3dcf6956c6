#include "support/loopdev.hpp"

#include <utility>
#include <vector>

#include <unistd.h>

#include "support/support.hpp"

namespace vl::test {

std::optional<LoopDevice> LoopDevice::attach_with(std::vector<std::string> args, std::string& why) {
    std::string losetup = system_program("losetup");
    if (losetup.empty()) {
        why = "losetup is not installed";
        return std::nullopt;
    }
    args.insert(args.begin(), losetup);
    RunResult r = run(args);
    std::string node = r.out;
    while (!node.empty() && (node.back() == '\n' || node.back() == ' ')) {
        node.pop_back();
    }
    if (r.status != 0 || !node.starts_with("/dev/loop")) {
        why = "losetup";
        for (std::size_t i = 1; i + 1 < args.size(); ++i) {
            why += " " + args[i];
        }
        why += " failed: " + r.err;
        return std::nullopt;
    }
    return LoopDevice(std::move(losetup), std::move(node));
}

std::optional<LoopDevice> LoopDevice::attach(const std::filesystem::path& file) {
    std::string why;
    return attach_with({"--find", "--show", "--read-only", file.string()}, why);
}

std::optional<LoopDevice> LoopDevice::scratch(const std::filesystem::path& file,
                                              std::uintmax_t size_bytes, std::string& why) {
    if (::geteuid() != 0) {
        why = "loop devices need root";
        return std::nullopt;
    }
    write_file(file, "");
    fs::resize_file(file, size_bytes);
    return attach_with({"-fP", "--show", file.string()}, why);
}

LoopDevice::LoopDevice(LoopDevice&& o) noexcept
    : m_losetup(std::move(o.m_losetup)), m_node(std::exchange(o.m_node, {})) {}

LoopDevice::~LoopDevice() {
    if (m_node.empty()) {
        return;
    }
    run({m_losetup, "-d", m_node});
    // The kernel lets go of the backing file only when the last opener closes
    // the device (another test's check may have it open for a moment): wait
    // for that, a few seconds at most, so the next test sees it unbound.
    const std::string bound =
        "/sys/block/" + fs::path(m_node).filename().string() + "/loop/backing_file";
    for (int i = 0; i < 100 && fs::exists(bound); ++i) {
        ::usleep(50 * 1000);
    }
}

} // namespace vl::test
