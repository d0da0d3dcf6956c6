#include "support/loopdev.hpp"

#include <unistd.h>
#include <utility>

#include "support/support.hpp"

namespace vl::test {

namespace {

// Attaches with `args` before the file; nothing unless losetup names a loop device.
std::optional<std::string> losetup_attach(std::vector<std::string> argv, std::string& why) {
    std::string losetup = system_program("losetup");
    if (losetup.empty()) {
        why = "losetup is not installed";
        return std::nullopt;
    }
    // An absolute program path: the test may have pointed PATH at fakes.
    argv.insert(argv.begin(), losetup);
    RunResult r = run(argv);
    std::string node = r.out;
    while (!node.empty() && (node.back() == '\n' || node.back() == ' ')) {
        node.pop_back();
    }
    if (r.status != 0 || !node.starts_with("/dev/loop")) {
        why = "losetup failed: " + r.err;
        return std::nullopt;
    }
    return node;
}

} // namespace

std::string system_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (::access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return {};
}

std::optional<LoopDevice> LoopDevice::attach(const std::filesystem::path& file) {
    std::string why;
    auto node = losetup_attach({"--find", "--show", "--read-only", file.string()}, why);
    if (!node) {
        return std::nullopt;
    }
    return LoopDevice(std::move(*node));
}

std::optional<LoopDevice> LoopDevice::attach(const std::filesystem::path& file,
                                             std::uintmax_t size_bytes, std::string& why) {
    if (::geteuid() != 0) {
        why = "loop devices need root";
        return std::nullopt;
    }
    write_file(file, "");
    std::filesystem::resize_file(file, size_bytes);
    auto node = losetup_attach({"-fP", "--show", file.string()}, why);
    if (!node) {
        return std::nullopt;
    }
    return LoopDevice(std::move(*node));
}

LoopDevice::LoopDevice(LoopDevice&& o) noexcept : m_node(std::exchange(o.m_node, {})) {}

LoopDevice::~LoopDevice() {
    if (!m_node.empty()) {
        run({system_program("losetup"), "-d", m_node});
    }
}

} // namespace vl::test
