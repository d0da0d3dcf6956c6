/*
 * Gathers one host snapshot from the boot, firmware and partition probes and renders it as JSON or
 * text. The JSON carries every capability flag, the text only GPT and MBR.
 */
#include "system/snapshot.hpp"

#include <fmt/format.h>

namespace vl::system {

// Chosen at compile time from the compiler's target macros, so it names the architecture of the
// build; a 32-bit RISC-V build falls through to "unknown".
std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__i386__)
    return "x86";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#elif defined(__powerpc__)
    return "powerpc";
#elif defined(__s390x__)
    return "s390x";
#elif defined(__loongarch64)
    return "loongarch64";
#elif defined(__mips64)
    return "mips64";
#elif defined(__mips__)
    return "mips";
#elif defined(__sparc__) && defined(__arch64__)
    return "sparc64";
#else
    return "unknown";
#endif
}

SystemInfo collect(const Host& host) {
    SystemInfo info;
    info.boot_mode = boot_mode_at(host.sys_root);
    // The boot mode must be known first, because it decides whether efivars is read at all.
    info.secure_boot = secure_boot_for(info.boot_mode, host.sys_root);
    info.arch = std::string(build_arch());
    // Version queries go through host.runner, so a fixture runner can answer them without starting
    // programs.
    info.partitioning = partition_capabilities(host.which, host.runner);
    return info;
}

Json to_json(const SystemInfo& info) {
    Json j = Json::object();
    j["boot_mode"] = to_json(info.boot_mode);
    j["secure_boot"] = to_json(info.secure_boot);
    j["arch"] = info.arch;
    j["partitioning"] = to_json(info.partitioning);
    return j;
}

std::string render_text(const SystemInfo& info) {
    const auto& caps = info.partitioning;
    std::string out;
    out += fmt::format("boot mode:     {}\n", boot_mode_name(info.boot_mode));
    out += fmt::format("secure boot:   {}\n", secure_boot_text(info.secure_boot));
    out += fmt::format("arch:          {}\n", info.arch);
    out += fmt::format("can gpt:       {}\n", caps.can_gpt ? "true" : "false");
    out += fmt::format("can mbr:       {}\n", caps.can_mbr ? "true" : "false");
    out += "tools:\n";
    out += render_tool_lines(caps.tools);
    return out;
}

} // namespace vl::system
