/*
 * Implements `install-os` as a handover to an external orchestrator script. OrchestratorSearch
 * captures the environment variable and the running executable. orchestrator_candidates turns
 * these into paths in order, and find_orchestrator takes the first regular file. handover_argv
 * builds the bash command line, and exec_handover replaces the process with it. The command's
 * callback chains these, so it returns only when the search or the exec fails.
 */
#include "cli/install_os.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "cli/app.hpp"
#include "util/dir.hpp"

namespace vl::cli {

namespace {

constexpr std::string_view k_orchestrator = "orchestrator.sh";

// The path without its last component; nothing for "/" or a bare name.
std::optional<std::string> parent_of(std::string_view path) {
    // Trailing slashes are dropped first, but a lone "/" is kept: "/usr/bin/" becomes "/usr/bin",
    // whose parent is "/usr".
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    auto slash = path.rfind('/');
    if (path == "/" || slash == std::string_view::npos) {
        return std::nullopt;
    }
    // A slash at index 0 means the parent is the root: "/vorlune" gives "/".
    return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

std::optional<std::string> running_executable() {
    std::string buf(4096, '\0');
    // readlink does not NUL-terminate and fills at most the buffer.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // A result that fills the whole buffer may be truncated, so it is treated like a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) {
        return std::nullopt;
    }
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

struct InstallOsArgs {
    std::string distro;
    std::vector<std::string> args;
};

} // namespace

OrchestratorSearch OrchestratorSearch::of_this_process() {
    OrchestratorSearch s;
    // getenv needs a NUL-terminated name, which the string_view constant does not guarantee, hence
    // the temporary string.
    if (const char* dir = std::getenv(std::string(k_install_os_dir_env).c_str())) {
        s.env_dir = dir;
    }
    s.exe = running_executable();
    return s;
}

// Order is priority. For an executable "/usr/local/bin/x", bin is "/usr/local/bin" and prefix is
// "/usr/local", giving the share path under "/usr/local" and then the "../../.." path relative to
// bin.
std::vector<std::string> orchestrator_candidates(const OrchestratorSearch& search) {
    std::vector<std::string> out;
    if (search.env_dir) {
        out.push_back(dir::path_join(*search.env_dir, k_orchestrator));
    }
    out.push_back(search.share_path);
    if (search.exe) {
        // An executable with no parent adds neither derived candidate; one directly under "/" has
        // bin "/" and no prefix, so only the relative candidate is added.
        if (auto bin = parent_of(*search.exe)) {
            if (auto prefix = parent_of(*bin)) {
                out.push_back(dir::path_join(*prefix, "share/vorlune/install-os/orchestrator.sh"));
            }
            // Left unresolved on purpose: the kernel resolves ".." against the
            // real directories when the file is tested.
            out.push_back(dir::path_join(*bin, "../../../vorlune-install-os/orchestrator.sh"));
        }
    }
    return out;
}

Result<std::string> find_orchestrator(const OrchestratorSearch& search) {
    for (auto& candidate : orchestrator_candidates(search)) {
        // The first regular file wins, even if a later candidate also exists; the string is moved
        // out of the temporary list.
        if (dir::is_regular_file(candidate)) {
            return std::move(candidate);
        }
    }
    return fail("install-os orchestrator not found; set {} to the dir containing orchestrator.sh",
                k_install_os_dir_env);
}

std::vector<std::string> handover_argv(const std::string& orchestrator, std::string_view distro,
                                       const std::vector<std::string>& args) {
    // For distro "debian" and args {"--disk","/dev/sda"} this gives bash, the orchestrator,
    // --distro, debian, --disk, /dev/sda.
    std::vector<std::string> argv{"bash", orchestrator, "--distro", std::string(distro)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Error exec_handover(const std::string& orchestrator, const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    for (const auto& a : argv) {
        // execvp takes non-const pointers; these point into `argv`, which outlives the call, and
        // execvp expects the null terminator.
        cargv.push_back(const_cast<char*>(a.c_str()));
    }
    cargv.push_back(nullptr);
    // Whatever this process buffered must not be lost with its image.
    std::fflush(stdout);
    std::fflush(stderr);
    ::execvp(cargv[0], cargv.data());
    // Reached only when execvp fails; a successful exec never returns here.
    return fail_os(fmt::format("exec {}", orchestrator), errno).error();
}

void add_install_os(CLI::App& root, Registry& reg) {
    auto* cmd = root.add_subcommand(
        "install-os", "Full new-system install (Alpine / Debian / Gentoo) per SPEC §13");
    auto a = std::make_shared<InstallOsArgs>();
    // Any distribution other than alpine, debian or gentoo is a usage error before the
    // orchestrator is searched for.
    cmd->add_option("distro", a->distro, "Distro to install (alpine | debian | gentoo)")
        ->type_name("DISTRO")
        ->required()
        ->check(CLI::IsMember({"alpine", "debian", "gentoo"}));
    cmd->add_option(
           "args", a->args,
           "Remaining args are passed verbatim to the orchestrator (e.g. --disk, --template, "
           "--pool, --be, --passphrase-from, --confirm). See "
           "`tools/vorlune-install-os/orchestrator.sh --help`")
        ->type_name("ARGS");
    // Once the distribution is given, every later word is taken as a plain
    // positional: options, "--", global switches and command names alike go to
    // the orchestrator untouched.
    cmd->positionals_at_end();
    // The search happens at run time, so a missing orchestrator is reported only when the command
    // actually runs.
    reg.on_run(cmd, [a](const Globals&) -> Result<void> {
        std::string orchestrator = TRY(find_orchestrator(OrchestratorSearch::of_this_process()));
        // exec_handover returns only an error, which fail turns into the command's failed result.
        return fail(exec_handover(orchestrator, handover_argv(orchestrator, a->distro, a->args)));
    });
}

} // namespace vl::cli
