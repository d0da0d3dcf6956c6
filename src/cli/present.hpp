// The one way a command shows its outcome on standard output: the JSON
// document with --json, the text rendering otherwise, then after a dry run
// the sentence that names the authorising switch.
#pragma once

#include <string_view>

#include "cli/app.hpp"
#include "util/output.hpp"
#include "util/try.hpp"

namespace vl::cli {

// How an outcome is shown; the defaults suit a read-only command.
struct Shown {
    // The outcome only says what the command would do.
    bool dry_run = false;
    // After a dry run: "Pass --{switch} to {what}."; none when empty.
    std::string_view hint = {};
    // The hint follows a JSON document as well as the text.
    bool hint_after_json = false;
    // The hint is written on the line after the rendering, with no empty line between.
    bool hint_adjoins = false;
    // The text rendering is one line without its line end.
    bool one_line = false;
};

// Writes `outcome` (through `to_json` or `render_text` next to its type) and
// then, after a dry run, the hint. A document that cannot be serialised
// writes nothing and returns the serialiser's error.
template <class Outcome>
Result<void> present(const Outcome& outcome, const Globals& g, const Shown& how = {}) {
    if (g.json) {
        TRY(output::print_json(to_json(outcome)));
    } else if (how.one_line) {
        output::print_line(render_text(outcome));
    } else {
        output::print(render_text(outcome));
    }
    if (how.dry_run && !how.hint.empty() && (!g.json || how.hint_after_json)) {
        if (how.hint_adjoins) {
            output::print_line(how.hint);
        } else {
            output::print_hint(how.hint);
        }
    }
    return {};
}

} // namespace vl::cli
