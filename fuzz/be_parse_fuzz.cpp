// The boot-environment readers of outside text: zfs listings (after the lossy
// UTF-8 decoding the runners apply) and the one-shot marker. They must not
// crash, and whatever they keep must render as text and as JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "be/marker.hpp"
#include "be/query.hpp"
#include "util/text.hpp"

namespace be = vl::be;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    std::string decoded = vl::text::lossy_utf8(raw);

    auto running = be::parse_running(decoded);
    be::ListOutcome listing;
    listing.pool = "rpool";
    listing.running = running;
    listing.bootfs = be::parse_once_next(decoded);
    listing.entries = be::parse_listing(listing.pool, decoded, listing.bootfs, listing.running);
    for (const auto& e : listing.entries) {
        if (!e.dataset.starts_with("rpool/ROOT/") || e.dataset.find('/', 11) != std::string::npos) {
            std::abort();
        }
    }
    (void)be::render_text(listing);
    if (!vl::output::to_pretty_json(be::to_json(listing))) {
        std::abort(); // decoded text always serialises
    }
    if (!vl::text::check_utf8(raw)) {
        (void)be::parse_once_next(raw);
    }
    return 0;
}
