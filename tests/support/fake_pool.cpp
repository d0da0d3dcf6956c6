#include "support/fake_pool.hpp"

#include <cstdlib>
#include <sstream>

namespace vl::test {

FakePool::FakePool(const fs::path& dir) : m_state(dir / "state"), m_bin(dir / "bin") {
    fs::create_directories(m_state);
    // The recorder counts lines of calls.log; an existing empty log keeps the
    // shell's complaint about a missing one out of the first call's stderr.
    write_file(m_bin.dir() / "calls.log", "");
    set_datasets({});
    set_pools({});
    std::string script = std::string(VORLUNE_TEST_DIR) + "/cli/fakes/fakepool.sh";
    for (std::string prog : {"zfs", "zpool"}) {
        m_bin.add_script(prog, "FAKE_POOL_STATE='" + m_state.string() + "' exec /bin/sh '" +
                                   script + "' " + prog + " \"$@\"");
    }
    m_bin.add("mount");
    m_bin.add("sync");
}

void FakePool::set_datasets(const std::vector<FakeDataset>& rows) {
    std::string table;
    for (const auto& r : rows) {
        table += r.name + "\t" + r.creation + "\t" + r.seconds + "\t" + r.used + "\t" +
                 r.mountpoint + "\t" + r.mounted + "\t" + r.origin + "\n";
    }
    write_file(m_state / "datasets", table);
}

std::vector<std::string> FakePool::names() const {
    std::vector<std::string> names;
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

std::vector<std::string> FakePool::call_lines() const {
    std::vector<std::string> lines;
    for (const auto& argv : calls()) {
        std::string line;
        for (const auto& a : argv) {
            line += (line.empty() ? "" : " ") + a;
        }
        lines.push_back(line);
    }
    return lines;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) {
        m_old = old;
    }
    ::setenv(m_name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_old) {
        ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
}

std::string strip_log_times(const std::string& out) {
    std::istringstream in(out);
    std::string result, line;
    while (std::getline(in, line)) {
        bool stamped = line.size() > 27 && line[4] == '-' && line[10] == 'T' && line[19] == '.' &&
                       line[26] == 'Z' && line[27] == ' ';
        result += (stamped ? line.substr(27) : line) + "\n";
    }
    if (!out.empty() && out.back() != '\n' && !result.empty()) {
        result.pop_back();
    }
    return result;
}

} // namespace vl::test
