// A writable loop device over a sparse file the test creates: the only block
// device an authorised (destructive) test may touch. Detached again on every path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "support/support.hpp"

namespace vl::test {

class ScratchLoop {
  public:
    // Creates `file` with `size_bytes` (sparse) and attaches it with partition
    // scanning; nothing when this machine cannot (not root, no loop support),
    // with the reason in `why`.
    static std::optional<ScratchLoop> attach(const fs::path& file, std::uintmax_t size_bytes,
                                            std::string& why) {
        if (::geteuid() != 0) {
            why = "loop devices need root";
            return std::nullopt;
        }
        std::string losetup = find_losetup();
        if (losetup.empty()) {
            why = "losetup is not installed";
            return std::nullopt;
        }
        write_file(file, "");
        fs::resize_file(file, size_bytes);
        // An absolute program path: the test may have pointed PATH at fakes.
        auto r = run({losetup, "-fP", "--show", file.string()});
        std::string dev = r.out;
        while (!dev.empty() && (dev.back() == '\n' || dev.back() == ' ')) {
            dev.pop_back();
        }
        if (r.status != 0 || !dev.starts_with("/dev/loop")) {
            why = "losetup -fP --show failed: " + r.err;
            return std::nullopt;
        }
        return ScratchLoop(losetup, dev);
    }

    ScratchLoop(ScratchLoop&& other) noexcept
        : m_losetup(std::move(other.m_losetup)), m_path(std::move(other.m_path)) {
        other.m_path.clear();
    }
    ScratchLoop& operator=(ScratchLoop&&) = delete;
    ScratchLoop(const ScratchLoop&) = delete;
    ScratchLoop& operator=(const ScratchLoop&) = delete;
    ~ScratchLoop() {
        if (!m_path.empty()) {
            run({m_losetup, "-d", m_path});
        }
    }

    // "/dev/loopN".
    const std::string& path() const { return m_path; }

  private:
    ScratchLoop(std::string losetup, std::string path)
        : m_losetup(std::move(losetup)), m_path(std::move(path)) {}

    static std::string find_losetup() {
        for (const char* p : {"/usr/sbin/losetup", "/sbin/losetup", "/usr/bin/losetup"}) {
            if (::access(p, X_OK) == 0) {
                return p;
            }
        }
        return {};
    }

    std::string m_losetup;
    std::string m_path;
};

// An absolute path of a real system program, for tests that put it next to fakes.
inline std::string system_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string p = std::string(dir) + name;
        if (::access(p.c_str(), X_OK) == 0) {
            return p;
        }
    }
    return {};
}

} // namespace vl::test
