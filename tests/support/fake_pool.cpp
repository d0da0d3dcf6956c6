/*
 * Sets up a fake zfs/zpool pair for tests. Both programs are shell wrappers that run one shared
 * script, which reads and writes tab-separated tables in a state directory. The test writes the
 * dataset, pool, failure and signal tables before running a command, reads dataset names back
 * afterwards, and compares recorded command lines. mount and sync are added as plain recording
 * fakes.
 */
#include "support/fake_pool.hpp"

#include <cstdlib>
#include <sstream>

namespace vl::test {

FakePool::FakePool(const fs::path& dir) : m_state(dir / "state"), m_bin(dir / "bin") {
    fs::create_directories(m_state);
    // Both tables are created empty so the script finds them before any setter runs.
    set_datasets({});
    set_pools({});
    std::string script = std::string(VORLUNE_TEST_DIR) + "/cli/fakes/fakepool.sh";
    for (std::string prog : {"zfs", "zpool"}) {
        // The program name goes first, so the one script can tell zfs from zpool. The state
        // directory reaches it through FAKE_POOL_STATE.
        m_bin.add_script(prog, "FAKE_POOL_STATE='" + m_state.string() + "' exec /bin/sh '" +
                                   script + "' " + prog + " \"$@\"");
    }
    m_bin.add("mount");
    m_bin.add("sync");
}

void FakePool::set_datasets(const std::vector<FakeDataset>& rows) {
    std::string table;
    for (const auto& r : rows) {
        const bool snapshot = r.name.find('@') != std::string::npos;
        // An explicit type wins. Otherwise "rpool/ROOT@pre" becomes a snapshot, with "-" for
        // canmount, and "rpool/ROOT" becomes a filesystem.
        const std::string type = !r.type.empty() ? r.type : snapshot ? "snapshot" : "filesystem";
        table += r.name + "\t" + r.creation + "\t" + r.seconds + "\t" + r.used + "\t" +
                 r.mountpoint + "\t" + r.mounted + "\t" + r.origin + "\t" +
                 (snapshot ? "-" : r.canmount) + "\t" + type + "\n";
    }
    write_file(m_state / "datasets", table);
}

std::vector<std::string> FakePool::names() const {
    std::vector<std::string> names;
    // The file is read back, so names reflect any changes the script made.
    std::istringstream in(read_file(m_state / "datasets"));
    for (std::string row; std::getline(in, row);) {
        names.push_back(row.substr(0, row.find('\t')));
    }
    return names;
}

void FakePool::set_pools(const std::vector<std::pair<std::string, std::string>>& pools) {
    std::string table;
    for (const auto& [name, bootfs] : pools) {
        table += name + "\t" + bootfs + "\n";
    }
    write_file(m_state / "pools", table);
}

void FakePool::fail_on(const std::string& command_line) {
    write_file(m_state / "fail", read_file(m_state / "fail") + command_line + "\n");
}

void FakePool::signal_on(const std::string& command_line, const std::string& sig) {
    write_file(m_state / "signal",
               read_file(m_state / "signal") + sig + "\t" + command_line + "\n");
}

std::vector<std::string> FakePool::call_lines() const {
    std::vector<std::string> lines;
    for (const auto& argv : calls()) {
        std::string line;
        for (const auto& a : argv) {
            // Arguments are joined with single spaces, so {"zfs", "destroy", "rpool/x"} gives "zfs
            // destroy rpool/x".
            line += (line.empty() ? "" : " ") + a;
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace vl::test
