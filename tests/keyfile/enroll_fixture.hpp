// Shared pieces of the enrollment and rotation tests: PATH holding only a fake
// cryptsetup, standard input replaced, log lines captured, a container file
// and a mapping that is a plain file.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keyfile/fakes.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"

namespace vl::test {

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
inline std::string test_payload() {
    return std::string("OLD-PAYLOAD-0123456789abcdefghij");
}

// One recorded call, argv without the program name.
inline std::vector<std::string> args_of(const std::vector<std::string>& call) {
    return {call.begin() + 1, call.end()};
}

} // namespace vl::test
