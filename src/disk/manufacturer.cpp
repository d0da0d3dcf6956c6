/*
 * Maps the vendor and model strings a disk reports to one canonical manufacturer name by a
 * case-insensitive prefix match against a fixed table. from_vendor_and_model chooses the text to
 * match: the trimmed vendor, unless it is empty or "ata" in any case, otherwise the model's first
 * word. canonicalize then returns the first table name whose key begins that text, or the text
 * unchanged.
 */
#include "disk/manufacturer.hpp"

#include <array>
#include <utility>

#include "util/text.hpp"

namespace vl::disk {

namespace {

// Prefix keys (lower case) and the names they stand for; the first match wins,
// so "wdc" and "wd-" come before the plain "st" that would catch anything else.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> k_names{{
    {"samsung", "Samsung"},
    {"wdc", "Western Digital"},
    {"wd-", "Western Digital"},
    {"western digital", "Western Digital"},
    {"seagate", "Seagate"},
    {"st", "Seagate"},
    {"toshiba", "Toshiba"},
    {"hitachi", "HGST"},
    {"hgst", "HGST"},
    {"intel", "Intel"},
    {"crucial", "Crucial"},
    {"micron", "Micron"},
    {"kingston", "Kingston"},
    {"sandisk", "SanDisk"},
    {"phison", "Phison"},
    {"kioxia", "Kioxia"},
    {"solidigm", "Solidigm"},
    {"corsair", "Corsair"},
    {"adata", "ADATA"},
    {"plextor", "Plextor"},
    {"ocz", "OCZ"},
    {"ibm", "IBM"},
    {"fujitsu", "Fujitsu"},
    {"qemu", "QEMU"},
    {"virtio", "Virtio"},
}};

// Only ASCII letters change; other bytes, including UTF-8 sequences, pass through as they are,
// which is enough because every key is ASCII.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

} // namespace

std::string canonicalize(std::string_view name) {
    std::string lower = ascii_lower(name);
    // Keys are tried in table order: "ST4000DM004" lowers to "st4000dm004" and is caught by "st",
    // giving "Seagate".
    for (const auto &[key, canonical] : k_names) {
        if (lower.starts_with(key)) {
            return std::string(canonical);
        }
    }
    // An unmatched name keeps its original case, so "Foo" stays "Foo".
    return std::string(name);
}

std::string from_vendor_and_model(std::string_view vendor, std::string_view model) {
    std::string_view v = text::trim(vendor);
    // The comparison is on the lowered vendor, so "ATA", "Ata" and "ata" all fall through to the
    // model.
    if (!v.empty() && ascii_lower(v) != "ata") {
        return canonicalize(v);
    }
    std::string_view m = text::trim(model);
    std::size_t start = 0;
    // Any space left at the start is skipped, and the word runs to the next space: "Samsung SSD
    // 860" gives "Samsung".
    while (start < m.size() && is_ascii_space(m[start])) {
        ++start;
    }
    std::size_t end = start;
    while (end < m.size() && !is_ascii_space(m[end])) {
        ++end;
    }
    // A model that is empty or all spaces leaves end equal to start and yields "Unknown".
    if (end > start) {
        return canonicalize(m.substr(start, end - start));
    }
    return "Unknown";
}

} // namespace vl::disk
