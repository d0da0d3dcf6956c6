#include "util/output.hpp"

#include <cstdio>

namespace vl::output {

Result<std::string> to_pretty_json(const Json& doc) {
    try {
        // Text from outside (serials, device names, paths) may be any bytes:
        // invalid UTF-8 becomes U+FFFD, as in the text output, never an error.
        return doc.dump(2, ' ', false, Json::error_handler_t::replace);
    } catch (const nlohmann::json::exception& e) {
        return fail("{}", e.what());
    }
}

Result<void> print_json(const Json& doc) {
    std::string text = TRY(to_pretty_json(doc));
    text += '\n';
    print(text);
    return {};
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void print_line(std::string_view text) {
    print(text);
    std::fputc('\n', stdout);
}

void print_hint(std::string_view sentence) {
    std::fputc('\n', stdout);
    print_line(sentence);
}

std::string_view dry_run_suffix(bool dry_run) {
    return dry_run ? " (dry-run)" : "";
}

} // namespace vl::output
