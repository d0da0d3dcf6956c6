// `install-os`: find the external orchestrator script and replace this
// process with `bash` running it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app.hpp"
#include "util/error.hpp"

namespace vl::cli {

// Names the directory that holds the orchestrator; searched first.
inline constexpr std::string_view k_install_os_dir_env = "VORLUNE_INSTALL_OS_DIR";
// Where a distribution package puts the orchestrator.
inline constexpr std::string_view k_share_orchestrator =
    "/usr/share/vorlune/install-os/orchestrator.sh";

// What the orchestrator search looks at; `of_this_process` reads the live values,
// tests build their own.
struct OrchestratorSearch {
    std::optional<std::string> env_dir;           // VORLUNE_INSTALL_OS_DIR
    std::string share_path{k_share_orchestrator}; // the system-wide location
    std::optional<std::string> exe;               // the running executable, when known

    static OrchestratorSearch of_this_process();
};

// The candidate paths in search order: the variable's directory, the
// system-wide path, {prefix}/share/vorlune/install-os/orchestrator.sh for an
// executable in {prefix}/bin, and {bin}/../../../vorlune-install-os/orchestrator.sh.
std::vector<std::string> orchestrator_candidates(const OrchestratorSearch& search);

// The first candidate that is a regular file (symbolic links followed), or the
// "not found" error naming VORLUNE_INSTALL_OS_DIR.
Result<std::string> find_orchestrator(const OrchestratorSearch& search);

// The argument vector handed over: bash, the orchestrator, --distro, the
// distribution, then `args` unchanged.
std::vector<std::string> handover_argv(const std::string& orchestrator, std::string_view distro,
                                       const std::vector<std::string>& args);

// Replaces this process with `argv` (argv[0] found through PATH). Returns only
// on failure: "exec {orchestrator}: {os error}".
Error exec_handover(const std::string& orchestrator, const std::vector<std::string>& argv);

// Adds `install-os`, which hands its arguments over to the orchestrator.
void add_install_os(CLI::App& root, Registry& reg);

} // namespace vl::cli
