// Text from devices and programs shown on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace vl::text {

// `bytes` as text that shows on a terminal as it reads: every control
// character is written as an escape, so that text from devices and programs
// (model strings, tool versions, version files) cannot move the cursor, clear
// the screen or set the window title. C0 characters and DEL become "\xNN"
// (ESC is "\x1b", a line feed "\x0a"), C1 characters "\u{NN}", and each byte
// that is not part of valid UTF-8 "\xNN"; everything else, backslashes
// included, stays as it is. The one escaping of every text rendering.
std::string escape_controls(std::string_view bytes);

} // namespace vl::text
