// The group grammar, disk lists and the pool that hands out disks.
#include <algorithm>

#include <fmt/format.h>

#include "pool/grammar.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

namespace vl::pool {

namespace {

// A bare count: only the digits 0 to 9 (tokens are never empty).
bool is_all_digits(std::string_view token) {
    // A sign, space or letter makes the token a device name instead.
    return !token.empty() &&
           std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::uint64_t> parse_count(std::string_view token) {
    // Any value text::parse_u64 does not return becomes the single error "bad count".
    auto n = text::parse_u64(token);
    if (!n) {
        return fail("bad count");
    }
    return *n;
}

std::optional<VdevType> parse_vdev_keyword(std::string_view token) {
    if (token == "stripe") {
        return VdevType::Stripe;
    }
    if (token == "mirror") {
        return VdevType::Mirror;
    }
    // Bare "raidz" is taken as raidz1.
    if (token == "raidz" || token == "raidz1") {
        return VdevType::Raidz1;
    }
    if (token == "raidz2") {
        return VdevType::Raidz2;
    }
    if (token == "raidz3") {
        return VdevType::Raidz3;
    }
    return std::nullopt;
}

std::vector<std::string> strip_all(const std::vector<std::string_view>& toks) {
    std::vector<std::string> out;
    out.reserve(toks.size());
    for (auto t : toks) {
        out.emplace_back(strip_serial_prefix(t));
    }
    return out;
}

} // namespace

std::string_view strip_serial_prefix(std::string_view token) {
    // Only one prefix is removed: "sn-sn-a" becomes "sn-a".
    if (token.size() >= 3 && token.starts_with("sn-")) {
        return token.substr(3);
    }
    return token;
}

Result<ParsedGroup> parse_group(std::string_view group) {
    auto toks = text::words(group);
    if (toks.empty()) {
        return fail("empty vdev group");
    }
    auto type = parse_vdev_keyword(toks[0]);
    if (!type) {
        return fail("unknown vdev type: {}", toks[0]);
    }
    // A keyword alone, as in "mirror", names neither a count nor disks.
    if (toks.size() == 1) {
        return fail("vdev group '{}' has no devices/count", group);
    }
    // The count form needs exactly one token after the keyword. "raidz2 4" gives DiskCount{4},
    // while "raidz2 4 5" falls through and is refused below as a mix.
    if (toks.size() == 2 && is_all_digits(toks[1])) {
        std::uint64_t n = TRY(parse_count(toks[1]));
        return ParsedGroup{*type, DiskCount{n}};
    }
    std::vector<std::string_view> names(toks.begin() + 1, toks.end());
    // Any all-digit token among names fails the group, because a bare count is only valid alone.
    // "mirror sn-123 sn-456" passes and yields serials 123 and 456.
    auto digits = std::find_if(names.begin(), names.end(), is_all_digits);
    if (digits != names.end()) {
        // Most often a disk whose serial is all digits, written bare.
        return fail("vdev group '{}' mixes a bare count with device names — a serial of "
                    "digits is written sn-{}",
                    group, *digits);
    }
    return ParsedGroup{*type, NamedDisks{strip_all(names)}};
}

Result<std::vector<ParsedGroup>> parse_topology(std::string_view text) {
    std::vector<ParsedGroup> groups;
    std::size_t start = 0;
    for (;;) {
        // Example: "mirror 2 || stripe 1" gives pieces "mirror 2", "" and "stripe 1". The empty
        // middle piece is skipped, so two groups result.
        std::size_t bar = text.find('|', start);
        std::string_view piece =
            text::trim(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (!piece.empty()) {
            // The first group that fails to parse ends the whole parse with its error.
            groups.push_back(TRY(parse_group(piece)));
        }
        if (bar == std::string_view::npos) {
            return groups;
        }
        start = bar + 1;
    }
}

Pool::Pool(std::vector<std::string> serials)
    : m_serials(std::move(serials)), m_used(m_serials.size(), false) {}

Result<std::vector<std::string>> Pool::take_named(const std::vector<std::string>& names,
                                                  std::string_view what) {
    std::vector<std::string> out;
    for (const auto& name : names) {
        // Names are compared exactly as given; callers strip "sn-" first.
        auto it = std::find(m_serials.begin(), m_serials.end(), name);
        if (it == m_serials.end()) {
            return fail("{}: disk '{}' is not in the discovered set", what, name);
        }
        auto i = static_cast<std::size_t>(it - m_serials.begin());
        // A name repeated in one list, or already handed to an earlier group, is refused here.
        // Disks this call marked before the failure stay marked.
        if (m_used[i]) {
            return fail("{}: disk '{}' assigned more than once", what, name);
        }
        m_used[i] = true;
        out.push_back(name);
    }
    return out;
}

Result<std::vector<std::string>> Pool::take_n(std::uint64_t n, std::string_view what) {
    std::vector<std::string> out;
    // Each round takes a disk or fails, so this runs at most one round more than there are disks.
    for (std::uint64_t k = 0; k < n; ++k) {
        // m_first_free only moves forward and also skips disks that take_named marked, so repeated
        // calls do not rescan the taken prefix.
        while (m_first_free < m_serials.size() && m_used[m_first_free]) {
            ++m_first_free;
        }
        if (m_first_free == m_serials.size()) {
            // Every disk is taken now; those this call took were the ones left.
            return fail("{}: not enough disks — needs {}, {} left unassigned of {} discovered",
                        what, n, out.size(), m_serials.size());
        }
        m_used[m_first_free] = true;
        out.push_back(m_serials[m_first_free]);
    }
    return out;
}

bool Pool::contains(std::string_view serial) const {
    return std::find(m_serials.begin(), m_serials.end(), serial) != m_serials.end();
}

std::vector<std::string> Pool::unused() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < m_serials.size(); ++i) {
        if (!m_used[i]) {
            out.push_back(m_serials[i]);
        }
    }
    return out;
}

namespace {

// A count that fails where a disk has that number as its serial: the operator
// most likely meant the disk, which is written with "sn-".
Error with_serial_hint(Error e, const Pool& pool, std::uint64_t n) {
    // Example: with a disk whose serial is "12", the group "mirror 12" over four disks fails as
    // not enough disks. This adds that the disk is written sn-12.
    const std::string serial = std::to_string(n);
    if (!pool.contains(serial)) {
        return e;
    }
    return Error::other(fmt::format("{}; the disk whose serial is {} is written sn-{}", e.message(),
                                    serial, serial));
}

} // namespace

Result<ResolvedGroup> resolve_group(const ParsedGroup& group, Pool& pool, std::string_view what) {
    const auto* count = std::get_if<DiskCount>(&group.disks);
    // The count form takes the next unused disks; the named form takes exactly the listed serials.
    auto taken = count ? pool.take_n(count->n, what)
                       : pool.take_named(std::get<NamedDisks>(group.disks).serials, what);
    if (!taken) {
        return std::unexpected(count ? with_serial_hint(std::move(taken.error()), pool, count->n)
                                     : std::move(taken.error()));
    }
    // Width is checked after taking, so "raidz2 2" takes two disks and then fails with needs at
    // least 3, got 2. A count's serial hint is added to this failure too.
    std::size_t min = vdev_min_width(group.vdev_type);
    if (taken->size() < min) {
        Error narrow =
            Error::other(fmt::format("{}: {} needs at least {} disk(s), got {}", what,
                                     vdev_display_name(group.vdev_type), min, taken->size()));
        return std::unexpected(count ? with_serial_hint(std::move(narrow), pool, count->n)
                                     : std::move(narrow));
    }
    return ResolvedGroup{group.vdev_type, std::move(*taken)};
}

Result<std::vector<std::string>> resolve_devlist(std::string_view text, Pool& pool,
                                                 std::string_view what) {
    auto toks = text::words(text);
    // Only a single all-digit token is a count. Any other list, including one that mixes a number
    // with serials, is looked up as serials. An empty list takes nothing and succeeds.
    if (toks.size() == 1 && is_all_digits(toks[0])) {
        std::uint64_t n = TRY(parse_count(toks[0]));
        auto taken = pool.take_n(n, what);
        if (!taken) {
            return std::unexpected(with_serial_hint(std::move(taken.error()), pool, n));
        }
        return taken;
    }
    return pool.take_named(strip_all(toks), what);
}

} // namespace vl::pool
