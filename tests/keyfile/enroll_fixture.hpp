// Shared pieces of the enrollment and rotation tests: PATH holding only a fake
// cryptsetup, standard input replaced, log lines captured, a container file
// and a mapping that is a plain file.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyfile/fakes.hpp"
#include "support/support.hpp"
#include "util/log.hpp"

namespace vl::test {

// Sets PATH to `dir` alone for the lifetime of the object.
class PathOnly {
  public:
    explicit PathOnly(const std::string& dir) {
        if (const char* p = std::getenv("PATH")) {
            m_saved = p;
        }
        ::setenv("PATH", dir.c_str(), 1);
    }
    PathOnly(const PathOnly&) = delete;
    PathOnly& operator=(const PathOnly&) = delete;
    ~PathOnly() {
        if (m_saved) {
            ::setenv("PATH", m_saved->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }

  private:
    std::optional<std::string> m_saved;
};

// Every log message from debug level up, while the object lives.
class LogCapture {
  public:
    LogCapture() {
        log::install_filter(*log::parse_filter("vorlune=debug"), false);
        log::set_sink([this](log::Level, std::string_view, std::string_view m) {
            lines.emplace_back(m);
        });
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        log::set_sink({});
        log::install_filter(*log::parse_filter("vorlune=info,warn"), false);
    }
    // The info-level dry-run lines only.
    std::vector<std::string> dry_run_lines() const {
        std::vector<std::string> out;
        for (const auto& l : lines) {
            if (l.starts_with("[dry-run]")) {
                out.push_back(l);
            }
        }
        return out;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines) {
            s += l + "\n";
        }
        return s;
    }
    std::vector<std::string> lines;
};

// Every file name in `dir` starting with "vorlune-newkey-".
inline std::vector<std::string> staged_files(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) {
        return out;
    }
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().starts_with("vorlune-newkey-")) {
            out.push_back(e.path().filename().string());
        }
    }
    return out;
}

// The 32 bytes a test payload starts with, and a mapping file holding them.
inline std::string test_payload() { return std::string("OLD-PAYLOAD-0123456789abcdefghij"); }

// One recorded call, argv without the program name.
inline std::vector<std::string> args_of(const std::vector<std::string>& call) {
    return {call.begin() + 1, call.end()};
}

} // namespace vl::test
