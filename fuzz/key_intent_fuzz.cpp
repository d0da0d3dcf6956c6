// The intent record reader over arbitrary bytes: never crashes, and whatever
// it accepts renders back to exactly the bytes it read and parses again to
// the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "keyfile/intent.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto parsed = vl::keyfile::parse_intent(input);
    if (!parsed) {
        check(parsed.error().message().starts_with("intent record: "));
        return 0;
    }
    const std::string again = vl::keyfile::render_intent(*parsed);
    check(again == input);
    auto reparsed = vl::keyfile::parse_intent(again);
    check(reparsed.has_value() && *reparsed == *parsed);
    return 0;
}
