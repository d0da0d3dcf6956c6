// Rendering outcome records on standard output: pretty JSON or text, and the
// dry-run hints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace vl {

using Json = nlohmann::ordered_json;

namespace output {

// The value, or null when there is none.
template <class T> Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// The document pretty-printed with two-space indentation, UTF-8 unescaped;
// each invalid UTF-8 sequence in its text is written as U+FFFD, so that any
// bytes give a valid document. The one JSON writer of every command.
Result<std::string> to_pretty_json(const Json& doc);

// Writes the pretty document and one newline; nothing is written on error.
Result<void> print_json(const Json& doc);

// Writes text exactly as given.
void print(std::string_view text);

// Writes text followed by one newline.
void print_line(std::string_view text);

// Writes the dry-run hint: a newline, the sentence, a newline.
void print_hint(std::string_view sentence);

// " (dry-run)" for a dry run's outcome line, nothing otherwise.
std::string_view dry_run_suffix(bool dry_run);

} // namespace output
} // namespace vl
