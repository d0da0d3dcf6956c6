// A FakeBin whose call log exists from the start, so that the first fake to
// run does not report the missing log on its standard error (which tests of
// version probes and hand-overs read).
#pragma once

#include "support/support.hpp"

namespace vl::test {

inline FakeBin fakes(const fs::path &dir) {
    FakeBin bin(dir);
    write_file(dir / "calls.log", "");
    return bin;
}

} // namespace vl::test
