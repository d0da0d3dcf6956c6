// Passphrase entry: from the controlling terminal without echo when standard
// input is a terminal, otherwise one line of piped standard input.
#pragma once

#include <string_view>

#include "keyfile/secret.hpp"
#include "util/error.hpp"

namespace vl::keyfile {

// Reserved size of the piped-line buffer; longer lines are still read whole.
inline constexpr std::size_t k_passphrase_line_capacity = 128;

// One passphrase for `label`: prompted as "{label} passphrase: " on /dev/tty
// with echo off when descriptor 0 is a terminal, else one line of standard
// input. Errors are Other with one message ("prompt: {cause}",
// "no passphrase on stdin (expected one for '{label}')", or the read error's text).
Result<SecretString> read_passphrase(std::string_view label);

// read_passphrase for the commands that prompt: every error is Other with the
// read's message.
Result<SecretString> read_secret(std::string_view label);

// One line of `fd` (up to and including the first line feed, or to end of
// input), read byte by byte so that nothing after the line is consumed; every
// trailing CR and LF is stripped. End of input before any byte is the
// "no passphrase on stdin" error.
Result<SecretString> read_passphrase_piped(int fd, std::string_view label);

// Prompts "{prompt}" on the terminal `tty_fd` (read and write) with echo
// switched off, reads one line and restores the terminal on every path,
// also when a signal arrives (the signal is then delivered again after the
// restore). The line end is removed. Errors are "prompt: {cause}".
Result<SecretString> read_passphrase_terminal(int tty_fd, std::string_view prompt);

// Writes `line` and a line end to standard error when standard error is a
// terminal, so that a person knows why nothing seems to happen for a while
// (a long key derivation); scripts and logs see nothing of it.
void tell_on_terminal(std::string_view line);

// `label` read twice (the second time as "{label} (confirm)"); the entries must
// be byte-for-byte equal ("passphrases do not match" otherwise). Empty entries
// are accepted; callers reject them. Every error is Other.
Result<SecretString> prompt_passphrase_confirm_named(std::string_view label);

} // namespace vl::keyfile
